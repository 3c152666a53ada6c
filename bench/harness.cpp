// Whole-process timing for the benchmark, interleaved: every round runs every command once,
// in the order given, so that drift of the machine touches all of them alike.
//
//   bench_harness extract LOG OUTDIR   write the requests of a logged run as floor_requests.h
//                                      and one curl script per scenario
//   bench_harness time ROUNDS FILE     FILE: one command per line,
//                                      "scenario<TAB>tool<TAB>processors<TAB>argv...", where
//                                      processors is "1" (the first of this process's own)
//                                      or "all"
//
// The affinity is set here, in the timer, and the child inherits it across the exec: a
// taskset in between would be a process of its own and add about a millisecond.
#include <boost/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Turns a request log into benchmark inputs, or times commands as child processes and prints
// tables of their medians. For timing, time_commands parses the command file and runs the rounds,
// while run_once appends the wall time of each child to its Command; the medians then reach the
// comparison tables through one map. The processor masks are globals that run_once reads, so
// take_processors has to run first. A child that fails ends the whole program, so tables are
// printed only after every run succeeded.
extern char** environ;

namespace {

struct Command {
  std::string scenario, tool, processors;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

// Sorts its own copy, so the caller's samples keep their run order. An even count gives the upper
// of the two middle values: for 1, 2, 3, 10 it is v[2], which is 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

cpu_set_t all_processors, one_processor;

void take_processors() {
  sched_getaffinity(0, sizeof all_processors, &all_processors);
  // Only the first permitted processor goes in, which need not be 0: with a mask of 4 to 7 it is
  // 4.
  CPU_ZERO(&one_processor);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all_processors)) {
      CPU_SET(cpu, &one_processor);
      break;
    }
}

void run_once(Command& c) {
  const cpu_set_t& mask = c.processors == "1" ? one_processor : all_processors;
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
  std::vector<char*> argv;
  // These pointers refer to the strings inside c.argv, which must stay unchanged until the spawn;
  // the list has to end with a null pointer.
  for (auto& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock covers the spawn, the child's whole life and the wait for its exit, but not the
  // setting of the affinity or the file actions.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // posix_spawn does not search PATH, so the command's first word must be a path to the program.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::cerr << "cannot run " << c.argv[0] << "\n";
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << c.scenario << " " << c.tool << " failed with status " << status << "\n";
    std::exit(1);
  }
  c.ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  // Widens the timer's own mask again after a run that narrowed it to one processor.
  sched_setaffinity(0, sizeof all_processors, &all_processors);
}

int time_commands(int rounds, const std::string& file) {
  std::vector<Command> commands;
  std::ifstream in{file};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields{line};
    Command c;
    std::getline(fields, c.scenario, '\t');
    std::getline(fields, c.tool, '\t');
    std::getline(fields, c.processors, '\t');
    // Only tabs separate arguments, so spaces survive and two adjacent tabs give an empty
    // argument.
    for (std::string arg; std::getline(fields, arg, '\t');) c.argv.push_back(arg);
    if (!c.argv.empty()) commands.push_back(std::move(c));
  }
  // The three extra rounds leave exactly `rounds` samples after the erase below: 20 asked for
  // means 23 runs of each command.
  for (int r = 0; r < rounds + 3; ++r)
    for (auto& c : commands) run_once(c);
  for (auto& c : commands) {  // the first three rounds warm the caches and are dropped
    c.ms.erase(c.ms.begin(), c.ms.begin() + 3);
  }

  std::map<std::string, double> ms;  // "scenario tool processors" -> median
  std::vector<std::string> scenarios;
  for (const auto& c : commands) {
    // Two lines with the same scenario, tool and processors share a key, and the later median wins
    // here, though the first table still shows both.
    ms[c.scenario + " " + c.tool + " " + c.processors] = median(c.ms);
    // Kept beside the map because the map sorts its keys, while the tables follow the order of the
    // file.
    if (std::find(scenarios.begin(), scenarios.end(), c.scenario) == scenarios.end())
      scenarios.push_back(c.scenario);
  }
  // A combination that was not timed reads as 0, which ratio also turns into 0 instead of dividing
  // by it.
  auto at = [&](const std::string& s, const std::string& tool, const std::string& p) {
    auto found = ms.find(s + " " + tool + " " + p);
    return found == ms.end() ? 0.0 : found->second;
  };
  std::printf("%d rounds, %d processors in this process's mask, %ld online; medians in ms\n\n",
              rounds, CPU_COUNT(&all_processors), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("| scenario | tool | processors | median ms |\n|---|---|---|---|\n");
  for (const auto& c : commands)
    std::printf("| %s | %s | %s | %.3f |\n", c.scenario.c_str(), c.tool.c_str(),
                c.processors.c_str(), median(c.ms));
  // Each scenario beside the tools it was timed with: ratios of medians.
  auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
  // Looks only for the one-processor entry, so a tool timed just with "all" counts as absent.
  auto has = [&](const std::string& sc, const std::string& tool) {
    return ms.count(sc + " " + tool + " 1") > 0;
  };
  bool header = false;
  for (const auto& sc : scenarios) {
    if (!has(sc, "floor") || !has(sc, "floor-dynamic")) continue;
    if (!header)
      std::printf(
          "\n| scenario | processors | zuno_voice | static floor | x static | dynamic floor | x "
          "dynamic |\n|---|---|---|---|---|---|---|\n");
    header = true;
    for (const char* p : {"1", "all"}) {
      const double voice = at(sc, "zuno_voice", p), floor = at(sc, "floor", p),
                   dynamic = at(sc, "floor-dynamic", p);
      std::printf("| %s | %s | %.3f | %.3f | %.2f | %.3f | %.2f |\n", sc.c_str(), p, voice, floor,
                  ratio(voice, floor), dynamic, ratio(voice, dynamic));
    }
  }
  if (header) {
    std::printf("\n| scenario | x dynamic floor, all processors / one |\n|---|---|\n");
    // Shows how the overhead changes with more processors: 3.0 against 2.0 ms on all is 1.5, 2.4
    // against 2.0 ms on one is 1.2, and the cell reads 1.25.
    for (const auto& sc : scenarios)
      if (has(sc, "floor-dynamic"))
        std::printf("| %s | %.2f |\n", sc.c_str(),
                    ratio(ratio(at(sc, "zuno_voice", "all"), at(sc, "floor-dynamic", "all")),
                          ratio(at(sc, "zuno_voice", "1"), at(sc, "floor-dynamic", "1"))));
  }
  header = false;
  for (const auto& sc : scenarios) {
    if (!has(sc, "curl")) continue;
    if (!header)
      std::printf(
          "\n| scenario | processors | zuno_voice | curl | zuno_voice / curl "
          "|\n|---|---|---|---|---|\n");
    header = true;
    for (const char* p : {"1", "all"})
      std::printf("| %s | %s | %.3f | %.3f | %.2f |\n", sc.c_str(), p, at(sc, "zuno_voice", p),
                  at(sc, "curl", p), ratio(at(sc, "zuno_voice", p), at(sc, "curl", p)));
  }
  return 0;
}

std::string c_literal(const std::string& bytes) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up stay positive in the comparisons and print as three octal
  // digits.
  for (unsigned char ch : bytes) {
    char buffer[8];
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch >= 0x20 && ch < 0x7F) {
      out += static_cast<char>(ch);
    } else {
      // An octal escape ends after three digits, so a digit that follows stays a character of its
      // own: a newline before "1" becomes \0121.
      std::snprintf(buffer, sizeof buffer, "\\%03o", ch);
      out += buffer;
    }
  }
  return out + "\"";
}

// The logged run was --start, --stop, --stop: scenarios C, B and A, each opened by its probe.
int extract(const std::string& log, const std::string& outdir) {
  std::ifstream in{log};
  std::vector<std::vector<std::string>> runs;
  for (std::string line; std::getline(in, line);) {
    const auto entry = boost::json::parse(line).as_object();
    const std::string raw{entry.at("raw").as_string()};
    // An empty raw marks a probe and opens a new run; other entries join the latest run, so the
    // log must begin with a probe.
    if (raw.empty())
      runs.emplace_back();
    else
      runs.back().push_back(raw);
  }
  if (runs.size() != 3) {
    std::cerr << "expected three logged runs, found " << runs.size() << "\n";
    return 1;
  }
  const char* names[] = {"C", "B", "A"};
  std::ofstream header{outdir + "/floor_requests.h"};
  for (int i = 0; i < 3; ++i) {
    header << "static const char* const requests_" << names[i] << "[] = {\n";
    for (const auto& raw : runs[i]) header << "  " << c_literal(raw) << ",\n";
    // The null pointer ends the list, and floor_client stops its loop on it.
    header << "  0};\n";
    std::ofstream script{outdir + "/curl_" + names[i] + ".sh"};
    script << "#!/bin/sh\nset -e\n";
    for (std::size_t k = 0; k < runs[i].size(); ++k) {
      const std::string body_file = outdir + "/body_" + names[i] + std::to_string(k) + ".json";
      // The body starts after the blank line that ends the head, hence the 4 bytes skipped. The
      // temporary stream is closed at the end of this statement.
      std::ofstream{body_file} << runs[i][k].substr(runs[i][k].find("\r\n\r\n") + 4);
      // The script takes the socket path as its argument. With -f curl fails on an HTTP error
      // status, set -e ends the script there, and run_once sees the non-zero exit.
      script << "curl -sf -o /dev/null --unix-socket \"$1\" -H 'Content-Type: application/json' "
                "--data-binary @"
             << body_file << " http://localhost/rpc\n";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "extract") return extract(args[1], args[2]);
  take_processors();
  if (args.size() == 3 && args[0] == "time") return time_commands(std::stoi(args[1]), args[2]);
  std::cerr << "usage: bench_harness extract LOG OUTDIR | time ROUNDS FILE\n";
  return 2;
}
