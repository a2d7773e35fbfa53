// What the plugin adds to each volume operation: the time of a request to
// the real service binary over its Unix socket, next to the time of running
// the very same command lines straight from here, one after another, against
// the same simulated storage stack in the same state.
//
// Runs only inside the harness, as root (scripts/bench.sh does this):
//
//   tests/harness/harness.sh --sim build-bench/tests/sim/qzsim
//     --bind . --bind build-bench -- build-bench/bench/operation_overhead_bench
//
// The command lines are harvested, not retyped: a first run of each
// operation goes to a service whose "sh" on PATH, and whose /usr/bin/mountpoint
// and /usr/bin/umount (renamed inside the harness's private root), are this
// program; it appends what it was started with to a record file and then
// execs the real program. Each round then puts one volume through create,
// mount, path, unmount and remove, so that the state repeats, once through
// the service and once directly (which side goes first alternates). The
// list is measured on disk groups of 10, 100 and 1,000 volumes. Requests go
// over one kept-alive connection, as Docker Engine's plugin client keeps
// its connections; --fresh-connections connects anew for each.
//
// Per operation it prints the median and 90th percentile of both sides in
// milliseconds, the ratio of the medians, the median of the rounds'
// differences (service minus direct), and the CPU time per request of
// the service itself and of this program's own direct runs (the spawning;
// children not counted), which tells work from waiting.
//
// Target: the service adds at most 5% to the median of every operation.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/process_cpu.h"
#include "tests/system/service_support.h"
#include "tests/system/sim_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBasePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kRecordVar[] = "TARNWEL_BENCH_RECORD";
constexpr char kRealSuffix[] = ".bench-real";
constexpr char kVolume[] = "benchvol";
constexpr char kMountDir[] = "/dockerfs/benchvol_dockerdg";
constexpr long kOverlayMagic = 0x794c7630;
const char* const kDirectPrograms[] = {"/usr/bin/mountpoint", "/usr/bin/umount"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- The recorder -------------------------------------------------------------

// One command as the service started it: the program to run and its whole
// argument vector (argv[0] included).
struct Command {
  std::string program;
  std::vector<std::string> argv;
};

// Started as "sh", "mountpoint" or "umount": append the parent's id, the
// program and the arguments to the record file (NUL-separated fields, one
// write), then become the real program.
int recorderMain(const std::string& name, char** argv) {
  std::string program = name == "sh" ? "/bin/sh" : "/usr/bin/" + name;
  std::string real = name == "sh" ? program : program + kRealSuffix;
  if (const char* file = std::getenv(kRecordVar)) {
    int argc = 0;
    while (argv[argc] != nullptr) ++argc;
    std::string rec = std::to_string(::getppid()) + '\0' + program + '\0' + std::to_string(argc) + '\0';
    for (int i = 0; i < argc; ++i) rec += std::string(argv[i]) + '\0';
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
      std::perror("bench recorder");
      return 127;
    }
    ::close(fd);
  }
  ::execv(real.c_str(), argv);
  std::perror(real.c_str());
  return 127;
}

// The commands in the record file that `parent` started, in order.
std::vector<Command> readRecords(const std::string& file, pid_t parent) {
  std::string text = simtest::readFile(file);
  std::vector<std::string> fields;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) fail("a torn record in " + file);
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<Command> out;
  for (size_t i = 0; i + 3 <= fields.size();) {
    pid_t ppid = std::stoi(fields[i]);
    Command c{fields[i + 1], {}};
    size_t argc = std::stoul(fields[i + 2]);
    i += 3;
    if (i + argc > fields.size()) fail("a torn record in " + file);
    c.argv.assign(fields.begin() + static_cast<long>(i), fields.begin() + static_cast<long>(i + argc));
    i += argc;
    if (ppid == parent) out.push_back(std::move(c));
  }
  return out;
}

// While it lives, "sh" in its directory and the two programs the service
// runs directly lead to the recorder. Only ever inside the harness, whose
// root is a private overlay: the renames never reach the host.
class Recorders {
 public:
  explicit Recorders(const std::string& self) {
    char tmpl[] = "/tmp/tarnwel-bench-rec-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    dir_ = tmpl;
    try {
      if (::symlink(self.c_str(), (dir_ + "/sh").c_str()) != 0) fail("symlink sh: " + std::string(std::strerror(errno)));
      for (const char* program : kDirectPrograms) {
        const std::string real = std::string(program) + kRealSuffix;
        if (::rename(program, real.c_str()) != 0) fail(std::string("rename ") + program + ": " + std::strerror(errno));
        renamed_.push_back(program);
        if (::symlink(self.c_str(), program) != 0) fail(std::string("symlink ") + program + ": " + std::strerror(errno));
      }
    } catch (...) {
      restore();
      throw;
    }
  }
  Recorders(const Recorders&) = delete;
  Recorders& operator=(const Recorders&) = delete;
  ~Recorders() { restore(); }
  const std::string& dir() const { return dir_; }
  std::string recordFile() const { return dir_ + "/record"; }

 private:
  void restore() {
    for (const std::string& program : renamed_) {
      ::unlink(program.c_str());
      if (::rename((program + kRealSuffix).c_str(), program.c_str()) != 0) std::perror(program.c_str());
    }
    renamed_.clear();
    ::unlink((dir_ + "/sh").c_str());
    ::unlink(recordFile().c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::vector<std::string> renamed_;
};

// --- Running commands directly ----------------------------------------------

struct Ran {
  int status = -1;  // the wait status
  std::string output;
};

// Starts the command as the service starts its commands (standard input
// from /dev/null, standard output and error on one pipe, no other
// descriptor, default signals), reads its output to the end and waits.
Ran runDirect(const Command& c) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, c.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    fail("posix_spawn " + c.program + ": " + std::strerror(rc));
  }
  Ran r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// --- Operations, samples, figures -------------------------------------------

struct Operation {
  std::string label;   // as reported: "create", "list 100", ...
  std::string target;  // "/VolumeDriver.Create"
  std::string body;
  std::string expectedBody;  // the exact answer, or "" to count volumes
  size_t expectedVolumes = 0;
  // What the service does beyond its commands that the next command relies
  // on (a mount directory made or removed), done untimed on the direct side.
  std::function<void()> fileWork;
  std::vector<Command> commands;  // harvested
  std::vector<int> statuses;      // of the first direct run
  std::vector<double> service, direct;  // milliseconds per round
  double serviceCpu = 0;                // the service's own CPU time, ms in all
  double directCpu = 0;                 // this process's, for the direct runs
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string answerText(const std::string& mountpoint) {
  return "{\"Mountpoint\":\"" + mountpoint +
         "\",\"Err\":\"\",\"Volumes\":null,\"Volume\":null,\"Capabilities\":{\"Scope\":\"\"}}\n";
}

size_t countOf(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
  return n;
}

// This process's own CPU time (not its children's), in milliseconds.
double selfCpuMs() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// One request as Docker Engine sends it, on the kept-alive connection
// `conn` or, without one, on a fresh connection; the answer must be the
// expected one, or the state no longer repeats.
double viaService(const Operation& op, servicetest::Client* conn = nullptr) {
  const auto start = Clock::now();
  servicetest::Client fresh;
  if (conn == nullptr) {
    fresh = servicetest::Client::connectTo(servicetest::kSocketPath);
    conn = &fresh;
  }
  if (!conn->connected() || !conn->send(servicetest::httpRequest("POST", op.target, op.body))) {
    fail(op.label + ": cannot reach the service");
  }
  servicetest::Answer a = conn->readAnswer(std::chrono::minutes(10));
  const double took = ms(Clock::now() - start);
  const bool ok = a.error.empty() && a.status() == 200 &&
                  (op.expectedBody.empty() ? countOf(a.body, "{\"Name\":") == op.expectedVolumes &&
                                                 a.body.find("\"Err\":\"\"") != std::string::npos
                                           : a.body == op.expectedBody);
  if (!ok) fail(op.label + " through the service answered: " + ::testing::PrintToString(a));
  return took;
}

// The harvested commands one after another. The first run fixes each
// command's exit status; later runs must give the same, or the state no
// longer repeats.
double direct(Operation& op) {
  const auto start = Clock::now();
  std::vector<int> statuses;
  for (const Command& c : op.commands) statuses.push_back(runDirect(c).status);
  const double took = ms(Clock::now() - start);
  if (op.fileWork) op.fileWork();
  if (op.statuses.empty() && !op.commands.empty()) {
    op.statuses = statuses;
  } else if (statuses != op.statuses) {
    fail(op.label + ": a direct run's exit statuses changed from the first run's");
  }
  return took;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) fail("readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

void startService(std::unique_ptr<servicetest::Service>& svc) {
  svc.reset();  // the previous one goes first: it holds the socket
  svc = std::make_unique<servicetest::Service>(simtest::serviceBinary());
  if (auto r = svc->waitServing(); !r) fail(std::string("the service did not start: ") + r.message());
}

// Runs the operations once through a service whose commands are recorded,
// and gives each its commands.
void harvest(std::vector<Operation>& ops) {
  Recorders rec(selfPath());
  ::setenv("PATH", (rec.dir() + ":" + kBasePath).c_str(), 1);
  ::setenv(kRecordVar, rec.recordFile().c_str(), 1);
  std::unique_ptr<servicetest::Service> svc;
  try {
    startService(svc);
  } catch (...) {
    ::setenv("PATH", kBasePath, 1);
    ::unsetenv(kRecordVar);
    throw;
  }
  ::setenv("PATH", kBasePath, 1);
  ::unsetenv(kRecordVar);
  for (Operation& op : ops) {
    if (::truncate(rec.recordFile().c_str(), 0) != 0 && errno != ENOENT) {
      fail("truncate " + rec.recordFile() + ": " + std::strerror(errno));
    }
    viaService(op);
    if (simtest::pathExists(rec.recordFile())) op.commands = readRecords(rec.recordFile(), svc->pid());
    // Every operation runs commands; none recorded means a broken harvest.
    if (op.commands.empty()) fail(op.label + ": no commands were recorded");
  }
}

// Rounds of the operations, alternately service first and direct first,
// after `warmUp` rounds of each that are not counted.
void measure(std::vector<Operation>& ops, int rounds, int warmUp, bool freshConnections) {
  std::unique_ptr<servicetest::Service> svc;
  startService(svc);
  servicetest::Client kept;
  if (!freshConnections) kept = servicetest::Client::connectTo(servicetest::kSocketPath);
  for (int round = -warmUp; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool serviceSide = (side == 0) == ((round + warmUp) % 2 == 0);
      for (Operation& op : ops) {
        const double cpuBefore = serviceSide ? benchsupport::processCpuMs(svc->pid()) : selfCpuMs();
        const double t = serviceSide ? viaService(op, freshConnections ? nullptr : &kept) : direct(op);
        const double cpu = (serviceSide ? benchsupport::processCpuMs(svc->pid()) : selfCpuMs()) - cpuBefore;
        if (round < 0) continue;
        (serviceSide ? op.service : op.direct).push_back(t);
        (serviceSide ? op.serviceCpu : op.directCpu) += cpu;
      }
    }
  }
}

// Nearest rank.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void report(const std::vector<Operation>& ops, bool showCommands) {
  std::printf("%-10s %6s %4s | %10s %10s | %10s %10s | %7s %9s %8s %8s\n", "operation", "rounds", "cmds", "svc p50 ms",
              "svc p90 ms", "sh p50 ms", "sh p90 ms", "ratio", "added ms", "svc cpu", "sh cpu");
  for (const Operation& op : ops) {
    const double s50 = percentile(op.service, 0.5), s90 = percentile(op.service, 0.9);
    const double d50 = percentile(op.direct, 0.5), d90 = percentile(op.direct, 0.9);
    // The two sides of one round ran back to back: their difference is
    // less disturbed by the machine's load changing over the run.
    std::vector<double> added;
    for (size_t i = 0; i < op.service.size(); ++i) added.push_back(op.service[i] - op.direct[i]);
    std::printf("%-10s %6zu %4zu | %10.3f %10.3f | %10.3f %10.3f | %7.3f %9.3f %8.3f %8.3f%s\n", op.label.c_str(),
                op.service.size(), op.commands.size(), s50, s90, d50, d90, s50 / d50, percentile(added, 0.5),
                op.serviceCpu / static_cast<double>(op.service.size()),
                op.directCpu / static_cast<double>(op.direct.size()), s50 > 1.05 * d50 ? "  over 5%" : "");
    if (showCommands) {
      for (const Command& c : op.commands) {
        std::string line = c.program;
        for (size_t i = 1; i < c.argv.size(); ++i) line += " " + c.argv[i];
        std::printf("    %s\n", line.c_str());
      }
    }
  }
  std::fflush(stdout);
}

Operation operation(std::string label, std::string target, std::string body, std::string expectedBody) {
  Operation op;
  op.label = std::move(label);
  op.target = std::move(target);
  op.body = std::move(body);
  op.expectedBody = std::move(expectedBody);
  return op;
}

std::vector<Operation> cycle() {
  const std::string name = std::string("{\"Name\":\"") + kVolume + "\"}";
  std::vector<Operation> ops;
  ops.push_back(operation("create", "/VolumeDriver.Create", std::string("{\"Name\":\"") + kVolume + "\",\"Opts\":{}}",
                          answerText("")));
  ops.push_back(operation("mount", "/VolumeDriver.Mount", name, answerText(kMountDir)));
  ops.push_back(operation("path", "/VolumeDriver.Path", name, answerText(kMountDir)));
  ops.push_back(operation("unmount", "/VolumeDriver.Unmount", name, answerText("")));
  ops.push_back(operation("remove", "/VolumeDriver.Remove", name, answerText("")));
  ops[0].fileWork = [] { ::mkdir(kMountDir, 0700); };
  ops[1].fileWork = [] { ::rmdir((std::string(kMountDir) + "/lost+found").c_str()); };
  ops[4].fileWork = [] { ::rmdir(kMountDir); };
  return ops;
}

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

int benchMain(int argc, char** argv) {
  int rounds = 200;
  std::vector<int> listSizes = {10, 100, 1000};
  std::vector<int> listRounds = {30, 15, 5};
  bool showCommands = false;
  bool freshConnections = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--list-sizes" && i + 1 < argc) {
      listSizes = parseList(argv[++i]);
    } else if (a == "--list-rounds" && i + 1 < argc) {
      listRounds = parseList(argv[++i]);
    } else if (a == "--show-commands") {
      showCommands = true;
    } else if (a == "--fresh-connections") {
      freshConnections = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds 200] [--list-sizes 10,100,1000] [--list-rounds 30,15,5]\n"
                   "          [--fresh-connections] [--show-commands]\n",
                   argv[0]);
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "--rounds needs a count of at least 1\n");
    return 2;
  }
  if (listRounds.size() != listSizes.size() ||
      std::any_of(listRounds.begin(), listRounds.end(), [](int r) { return r < 1; })) {
    std::fprintf(stderr, "--list-rounds needs one count of at least 1 per list size\n");
    return 2;
  }

  struct statfs root;
  if (!simtest::insideHarness() || ::statfs("/", &root) != 0 || root.f_type != kOverlayMagic) {
    std::fprintf(stderr, "operation_overhead_bench: runs only inside tests/harness/harness.sh --sim (root)\n");
    return 77;
  }
  if (simtest::serviceBinary().empty()) {
    std::fprintf(stderr, "operation_overhead_bench: the service binary was not built\n");
    return 1;
  }
  ::setenv("PATH", kBasePath, 1);
  ::signal(SIGPIPE, SIG_IGN);
  simtest::SimStack sim;

  std::vector<Operation> all;
  sim.reset();
  sim.addDiskGroup("dockerdg");
  std::vector<Operation> ops = cycle();
  harvest(ops);
  measure(ops, rounds, 1, freshConnections);
  all.insert(all.end(), ops.begin(), ops.end());

  for (size_t i = 0; i < listSizes.size(); ++i) {
    sim.reset();
    sim.addDiskGroup("dockerdg");
    for (int v = 0; v < listSizes[i]; ++v) sim.addVolume("dockerdg", "vol" + std::to_string(v));
    std::vector<Operation> list = {operation("list " + std::to_string(listSizes[i]), "/VolumeDriver.List", "{}", "")};
    list[0].expectedVolumes = static_cast<size_t>(listSizes[i]);
    // The harvest has warmed the caches; a long list is not run for nothing.
    harvest(list);
    measure(list, listRounds[i], 0, freshConnections);
    all.push_back(list[0]);
  }
  sim.reset();
  report(all, showCommands);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* execName = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  const std::string name = baseName(execName != nullptr ? execName : argv[0]);
  if (name == "sh" || name == "mountpoint" || name == "umount") return recorderMain(name, argv);
  try {
    return benchMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "operation_overhead_bench: %s\n", e.what());
    return 1;
  }
}
