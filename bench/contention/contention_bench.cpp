// Throughput of the command-line program on a busy machine.
//
//   contention_bench --cli PATH --model DIR --audio FILE [--work DIR] [--threads T]
//                    [--cases 1,2,4,b-1,b,b2] [-- extra CLI arguments]
//   contention_bench busy N STOPFILE
//
// Times one run of the CLI on a quiet machine, then k = 2 and 4 runs started together, then one
// run while a separate process of this program keeps L − 1, L and 2L threads spinning (L = the
// machine's logical processors). The ideal for each case is the single run's time scaled by the
// share of the processor a run can get: k runs of T threads each need k·T processors, a run of
// T threads beside B spinning threads gets T·L / (T + B) of them. The goals: k runs together
// within 1.2× of running them one after another, and a run beside L busy threads within 2.5× of
// its quiet time.
//
// `busy` is the competing program: N threads of pure arithmetic at normal priority until
// STOPFILE exists.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// std::system hands the line to cmd.exe on Windows, which strips one pair of outer quotes.
std::string shell_line(const std::string& command) {
#if defined(_WIN32)
  return "\"" + command + "\"";
#else
  return command;
#endif
}

std::string background(const std::string& command) {
#if defined(_WIN32)
  return "start \"\" /b " + command;
#else
  return command + " &";
#endif
}

int busy(int threads, const fs::path& stop_file) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int t = 0; t < threads; ++t)
    spinners.emplace_back([&stop, t] {
      // Arithmetic the compiler cannot drop, with a rare look at the flag.
      volatile double sink = 0;
      double x = 1.0 + t;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 1'000'000; ++i) x = x * 1.0000001 + 1e-9;
        sink = x;
      }
      (void)sink;
    });
  while (!fs::exists(stop_file)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& s : spinners) s.join();
  return 0;
}

struct Setup {
  std::string cli, model, audio, extra;
  fs::path work;
  int threads = 0;
};

// Starts `k` runs together; the wall time until the last one ends. Every run must succeed.
double concurrent_runs(const Setup& setup, int k, int& failures) {
  std::vector<std::thread> runs;
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  for (int i = 0; i < k; ++i) {
    const fs::path out = setup.work / ("out" + std::to_string(i));
    fs::create_directories(out);
    const std::string command = quoted(setup.cli) + " --model " + quoted(setup.model) +
                                " --output-dir " + quoted(out.string()) + " " + setup.extra + " " +
                                quoted(setup.audio) + " > " + quoted((out / "log.txt").string()) +
                                " 2>&1";
    runs.emplace_back([command, &failed] {
      if (std::system(shell_line(command).c_str()) != 0) ++failed;
    });
  }
  for (auto& r : runs) r.join();
  failures += failed;
  return since(start);
}

double beside_busy(const Setup& setup, const std::string& self, int busy_threads, int& failures) {
  const fs::path stop = setup.work / "stop";
  fs::remove(stop);
  std::system(shell_line(background(quoted(self) + " busy " + std::to_string(busy_threads) + " " +
                                    quoted(stop.string())))
                  .c_str());
  // Lets the spinners take their processors before the run starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double wall = concurrent_runs(setup, 1, failures);
  std::ofstream(stop) << "stop\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return wall;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "busy") return busy(std::atoi(argv[2]), argv[3]);

  Setup setup;
  setup.work = fs::temp_directory_path() / "zt-contention";
  std::string cases = "1,2,4,b-1,b,b2";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--cli")
      setup.cli = value();
    else if (arg == "--model")
      setup.model = value();
    else if (arg == "--audio")
      setup.audio = value();
    else if (arg == "--work")
      setup.work = value();
    else if (arg == "--threads")
      setup.threads = std::atoi(value().c_str());
    else if (arg == "--cases")
      cases = value();
    else if (arg == "--") {
      for (++i; i < argc; ++i) setup.extra += quoted(argv[i]) + " ";
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (setup.cli.empty() || setup.model.empty() || setup.audio.empty()) {
    std::cerr << "usage: contention_bench --cli PATH --model DIR --audio FILE [--work DIR] "
                 "[--cases 1,2,4,b-1,b,b2] [-- CLI arguments]\n";
    return 2;
  }
  fs::create_directories(setup.work);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The CLI's own rule for its thread count.
  const int threads = setup.threads > 0 ? setup.threads : std::max(1, std::min(8, cores - 1));

  int failures = 0;
  // The quiet time: the best of three, so one unlucky moment does not set every ideal.
  double single = 1e300;
  for (int i = 0; i < 3; ++i) single = std::min(single, concurrent_runs(setup, 1, failures));

  std::printf("logical processors L = %d, threads per run T = %d, one quiet run %.2f s\n\n", cores,
              threads, single);
  std::printf("%-26s %9s %9s %9s %12s %6s\n", "case", "wall s", "ideal s", "/ideal", "goal", "met");
  for (const auto& c : split(cases)) {
    double wall = 0, ideal = 0, limit = 0;
    std::string name, goal;
    if (c[0] == 'b') {
      const int busy_threads = c == "b-1" ? cores - 1 : c == "b" ? cores : 2 * cores;
      wall = beside_busy(setup, argv[0], busy_threads, failures);
      ideal = single * std::max(1.0, static_cast<double>(threads + busy_threads) / cores);
      name = "1 run, " + std::to_string(busy_threads) + " busy threads";
      if (c == "b") {
        limit = 2.5 * single;
        goal = "<= 2.5 x 1 run";
      }
    } else {
      const int k = std::atoi(c.c_str());
      wall = concurrent_runs(setup, k, failures);
      ideal = single * std::max(static_cast<double>(k) * threads / cores, 1.0);
      name = std::to_string(k) + (k == 1 ? " run" : " runs together");
      if (k > 1) {
        limit = 1.2 * k * single;
        goal = "<= 1.2 x seq";
      }
    }
    std::printf("%-26s %9.2f %9.2f %9.2f %12s %6s\n", name.c_str(), wall, ideal, wall / ideal,
                goal.c_str(),
                limit == 0      ? ""
                : wall <= limit ? "yes"
                                : "NO");
    std::fflush(stdout);
  }
  if (failures > 0) {
    std::printf("\n%d runs failed; their logs are in %s\n", failures, setup.work.string().c_str());
    return 1;
  }
  return 0;
}
