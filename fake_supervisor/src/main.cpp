// zuno_proc_fake --socket PATH [--stateful] [--start-delay-ms N] [--stop-delay-ms N]
//                [--state NAME=STATE] [--script FILE] [--log FILE]
#include "zuno_proc_fake/fake_supervisor.hpp"

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

int usage(const std::string& why) {
  std::cerr << "zuno_proc_fake: " << why << "\n"
            << "usage: zuno_proc_fake --socket PATH [--stateful] [--start-delay-ms N] "
               "[--stop-delay-ms N]\n"
            << "                      [--state NAME=STATE] [--script FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zuno_proc_fake;
  std::string socket, script_file, log_file;
  bool stateful = false;
  StatefulOptions options;
  std::vector<std::pair<std::string, std::string>> states;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--socket")
        socket = value();
      else if (arg == "--stateful")
        stateful = true;
      else if (arg == "--start-delay-ms")
        options.start_delay = milliseconds{std::stoll(value())};
      else if (arg == "--stop-delay-ms")
        options.stop_delay = milliseconds{std::stoll(value())};
      else if (arg == "--script")
        script_file = value();
      else if (arg == "--log")
        log_file = value();
      else if (arg == "--state") {
        const std::string pair = value();
        const auto eq = pair.find('=');
        if (eq == std::string::npos) throw std::invalid_argument("--state takes NAME=STATE");
        states.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
      } else
        throw std::invalid_argument("unknown option " + arg);
    }
    if (socket.empty()) throw std::invalid_argument("--socket is required");
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeSupervisor fake{socket};
    if (stateful) fake.enable_stateful(options);
    for (const auto& [name, state] : states) fake.set_state(name, state);
    if (!script_file.empty()) {
      std::ifstream in{script_file};
      if (!in) return usage("cannot read " + script_file);
      std::stringstream text;
      text << in.rdbuf();
      for (auto& [method, behaviours] : parse_script(text.str()))
        fake.script(method, std::move(behaviours));
    }
    if (!log_file.empty()) fake.log_to(log_file);
    fake.start();
    int signal = 0;
    sigwait(&stop_signals, &signal);
    fake.stop();
  } catch (const std::exception& e) {
    std::cerr << "zuno_proc_fake: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
