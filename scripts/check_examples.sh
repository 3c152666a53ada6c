#!/usr/bin/env bash
# scripts/check_examples.sh ROOT [ROUNDS]
#
# Runs every example of the README, the documents in docs/ and the installed manual pages
# as it is written, against the programs installed under ROOT (ROOT/usr/bin), and compares
# what it prints with what the document shows. ROUNDS (default 3) is how often each is run:
# an example must give what it shows every time.
#
# In Markdown, a fenced block says what it is:
#   ```console        a shell session: "$ " begins a command, "> " continues it, and every
#                     other line is what the commands print (standard output and error)
#   ```cpp FILE       a piece of FILE, word for word (FILE itself is built and run elsewhere)
#   ```cmake FILE     the same for a CMake file
#   ```text           a synopsis or a format, not run
# A block of another kind fails the check. In a manual page, every .nf block of EXAMPLES is
# a session.
#
# A session runs in bash from the top of the source tree as if the packages were installed:
# ROOT/usr/bin first on the PATH, CMake and pkg-config finding ROOT/usr's packages; with a
# fresh HOME and TMPDIR and no ZUNO_ variable. It must end within 60 seconds, leave no
# background job running and no file in TMPDIR.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ ! -d "$1/usr/bin" ]; then
  echo "usage: scripts/check_examples.sh ROOT [ROUNDS]  (ROOT/usr/bin holds the installed programs)" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
rounds=${2:-3}
multiarch=$(gcc -print-multiarch)
source_tree=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0 sessions=0 excerpts=0 texts=0
fail() {
  echo "FAIL $1: $2" >&2
  failures=$((failures + 1))
}

# Runs the session in file $2 (shown at $1) ROUNDS times.
run_session() {
  local where=$1 block=$2 script=$scratch/script expected=$scratch/expected actual=$scratch/actual
  local round status
  sessions=$((sessions + 1))
  awk -v script="$script" -v expected="$expected" '
    BEGIN { printf "" > script; printf "" > expected }
    /^\$ / { print substr($0, 3) > script; next }
    /^> / { print substr($0, 3) > script; next }
    $0 == "$" || $0 == ">" { print "" > script; next }
    { print > expected }' "$block"
  # What the session left running is said on descriptor 3, apart from what it prints.
  cat >> "$script" <<'END'
zuno_left=$(jobs -pr)
if [ -n "$zuno_left" ]; then echo "left running: $(ps -o args= -p $zuno_left)" >&3; kill $zuno_left; fi
END
  for round in $(seq "$rounds"); do
    rm -rf "$scratch/home" "$scratch/tmp"
    mkdir "$scratch/home" "$scratch/tmp"
    env -i PATH="$root/usr/bin:/usr/local/bin:/usr/bin:/bin" HOME="$scratch/home" \
      TMPDIR="$scratch/tmp" LANG=C.UTF-8 CMAKE_PREFIX_PATH="$root/usr" \
      PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig" \
      timeout -k 5 60 bash --norc --noprofile "$script" > "$actual" 2>&1 3> "$scratch/left" < /dev/null
    status=$?
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
      fail "$where" "did not end within 60 seconds (round $round)"
      return
    fi
    if ! diff -u --label "shown in $where" --label "printed" "$expected" "$actual" > "$scratch/diff"; then
      fail "$where" "printed something else (round $round):"
      cat "$scratch/diff" >&2
      return
    fi
    if [ -s "$scratch/left" ]; then
      fail "$where" "$(cat "$scratch/left")"
      return
    fi
    if [ -n "$(ls -A "$scratch/tmp")" ]; then
      fail "$where" "left behind in TMPDIR: $(ls -A "$scratch/tmp" | tr '\n' ' ')"
      return
    fi
  done
}

# The block in file $2 (shown at $1) must appear word for word in the file $3.
check_excerpt() {
  local where=$1 block=$2 file=$3
  excerpts=$((excerpts + 1))
  if [ ! -f "$file" ]; then
    fail "$where" "names $file, which does not exist"
    return
  fi
  local whole piece
  whole=$(cat "$file")
  piece=$(cat "$block")
  [[ $whole == *"$piece"* ]] || fail "$where" "is not a piece of $file as it is now"
}

check_markdown() {
  local doc=$1 info line number=0 start=0 kind="" argument="" block=$scratch/block in_block=no
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    if [ $in_block = no ]; then
      if [[ $line == '```'* ]]; then
        info=${line#'```'}
        read -r kind argument <<< "$info"
        start=$number in_block=yes
        : > "$block"
      fi
      continue
    fi
    if [ "$line" != '```' ]; then
      printf '%s\n' "$line" >> "$block"
      continue
    fi
    in_block=no
    local where="$doc:$start"
    case $kind in
      console) run_session "$where" "$block" ;;
      cpp | cmake)
        if [ -n "$argument" ]; then check_excerpt "$where" "$block" "$argument"; else fail "$where" "\`\`\`$kind names no file"; fi ;;
      text) texts=$((texts + 1)) ;;
      *) fail "$where" "a block of no known kind (\`\`\`${kind}): say console, cpp FILE, cmake FILE or text" ;;
    esac
  done < "$doc"
  [ $in_block = no ] || fail "$doc:$start" "a block that is not closed"
}

# The manual page's EXAMPLES, as man shows them: each .nf ... .fi block with the roff
# escapes that the pages use turned back into their characters.
check_manual() {
  local page=$1 name n=0 block
  name=$(basename "$page" .gz)
  zcat "$page" | awk -v prefix="$scratch/man-" '
    /^\.SH / { examples = ($0 == ".SH EXAMPLES"); next }
    examples && /^\.nf/ { n++; file = prefix n; printf "" > file; inside = 1; next }
    examples && /^\.fi/ { inside = 0; close(file); next }
    inside {
      line = $0
      gsub(/\\f[BIRP]/, "", line); gsub(/\\-/, "-", line); gsub(/\\&/, "", line)
      gsub(/\\\(em/, "\342\200\224", line); gsub(/\\e/, "\\", line); gsub(/\\\\/, "\\", line)
      print line > file
    }'
  while block=$scratch/man-$((n + 1)) && [ -e "$block" ]; do
    n=$((n + 1))
    run_session "$name EXAMPLES, block $n" "$block"
    rm -f "$block"
  done
  [ $n -gt 0 ] || fail "$name" "no example in EXAMPLES"
}

for doc in README.md docs/*.md; do check_markdown "$doc"; done
for page in "$root"/usr/share/man/man1/*.1.gz; do check_manual "$page"; done

echo "examples: $sessions sessions run $rounds times each from $source_tree, $excerpts pieces of files checked, $texts synopses not run; $failures failed"
[ $failures -eq 0 ]
