# awk -v package=NAME -v version=X.Y.Z -v release_date=YYYY-MM-DD -f changelog.awk NEWS.md
#
# A package's changelog in Debian's format, written from NEWS.md: each section
# "## X.Y.Z (YYYY-MM-DD)" is one entry, newest first; a paragraph is an item ("  * "), a
# "### Heading" an item whose list follows it ("    - "), every line wrapped within 80
# columns. The text above the first section and the section "## Unreleased" are left out.
# The newest version must be the project's, of its release date, so that the package, its
# manual pages and its changelog agree.
BEGIN { maintainer = "Zuno Voice developers <dev@zuno.invalid>"; entries = 0 }

function fail(why) { print "NEWS.md:" FNR ": " why > "/dev/stderr"; failed = 1; exit 1 }

# Prints `text` wrapped within 80 columns, the first line after `lead`, the others after as
# many spaces.
function wrap(lead, text,    words, n, i, line, spaces) {
  spaces = sprintf("%" length(lead) "s", "")
  n = split(text, words, / +/)
  line = lead
  for (i = 1; i <= n; i++) {
    if (words[i] == "") continue
    if (line == lead) line = line words[i]
    else if (length(line) + 1 + length(words[i]) > 80) { print line; line = spaces words[i] }
    else line = line " " words[i]
  }
  print line
}

function flush() { if (pending != "" && in_entry) wrap(lead, pending); pending = "" }

function close_entry() { if (in_entry) printf "\n -- %s  %s\n", maintainer, date; in_entry = 0 }

/^$/ || /^#/ || /^- / { flush() }

/^## / {
  close_entry()
  if ($0 == "## Unreleased") next
  if (!match($0, /^## [0-9]+\.[0-9]+\.[0-9]+ \([0-9]+-[0-9]+-[0-9]+\)$/))
    fail("a section of no version: \"" $0 "\" (write \"## X.Y.Z (YYYY-MM-DD)\" or \"## Unreleased\")")
  entry = $2
  day = substr($3, 2, length($3) - 2)
  if (entries == 0 && (entry != version || day != release_date))
    fail("the newest version is " entry " of " day ", the project's " version " of " release_date \
         ": give the version its section (rename \"## Unreleased\")")
  command = "date -u -R -d " day
  if ((command | getline date) <= 0) fail("no date " day)
  close(command)
  if (entries > 0) print ""
  printf "%s (%s) unstable; urgency=medium\n\n", package, entry
  entries++
  in_entry = 1
  next
}

!in_entry { next }
/^### / { wrap("  * ", substr($0, 5) ":"); next }
/^- / { pending = substr($0, 3); lead = "    - "; next }
/^$/ { next }
{
  sub(/^ +/, "")
  if (pending == "") { pending = $0; lead = "  * " } else pending = pending " " $0
}

END {
  if (failed) exit 1
  flush()
  close_entry()
  if (entries == 0) { print "NEWS.md: no section \"## X.Y.Z (YYYY-MM-DD)\"" > "/dev/stderr"; exit 1 }
}
