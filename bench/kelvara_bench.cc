// Measures what kelvara costs beyond the cost of its own output, on a large generated server:
// 16 boards, each with 64 CPUs of 2 or 3 clients, 32 memory units and 256 I/O devices of 4
// clients, reported as one domain and as 16 single-board domains (the collated tables), and the
// same server scaled to a quarter, four and sixteen times the devices per board.
//
//   kelvara-bench [REPEAT]
//   (kelvara-bench --child WORK FOLDER ARGUMENT FD runs one measurement; the benchmark calls it.
//    kelvara-bench --prepare FOLDER writes the answers and outputs, for a profiler's --child.)
//
// Side by side, for the same packed answers:
//   kelvara      the program's own work: retrieveResourceInfo() with its ri_unpack() and the
//                three renderers, and the collated tables, writing to /dev/null;
//   floor        nvlist_unpack() of the same answers and one write of the same output bytes;
//   arena floor  the same with nvlist_xunpack() into the arena that ri_unpack() uses: what
//                unpacking costs this design at the least;
// and, to show where the program's time goes, ri_unpack() alone (unpacking and checking).
// Every measurement runs in a process of its own, started afresh for it, so that the program's
// statics are as at start-up and its exit paths end only that process; only the work is timed,
// not the process's start or its reading of the answers. Times are CPU times (page faults
// included), the median of REPEAT runs (default 21), and a ratio is the median of the ratios of
// runs made one after the other; instructions are the user-space count of the same runs where
// the kernel lets a process count its own; memory is what the measured work added to the peak
// resident size. Every run is held to the CPU the benchmark starts on: on a shared machine the
// CPUs differ in speed from moment to moment, and the runs compared must see the same one.
//
// Then a small run: the built kelvara on the built-in platform (kelvara sb0) beside lsblk and
// /bin/true, whole processes, paired. Last, the collated append alone, for 1,000 and for
// 1,000,000 lines. (The daemon's requests per second are rhm-agent-load's, which bench/run.sh
// runs after this.)
#include <fcntl.h>
#include <sched.h>
#include <libintl.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "agent_client.h"
#include "answer.h"
#include "answer_arena.h"
#include "kelvara.h"
#include "platform_file.h"

namespace {

constexpr int kBoards = 16;
constexpr int kCpusPerBoard = 64;
constexpr int kMemsPerBoard = 32;
constexpr int kIosPerBoard = 256;
constexpr int kClientsPerIo = 4;

// ---- The generated server ----

kelvara::Property int32Property(const char *key, int32_t value)
{
    return {key, kelvara::Property::Type::Int32, value, 0, {}};
}

kelvara::Property uint64Property(const char *key, uint64_t value)
{
    return {key, kelvara::Property::Type::Uint64, 0, value, {}};
}

kelvara::Property stringProperty(const char *key, const std::string &value)
{
    return {key, kelvara::Property::Type::String, 0, 0, value};
}

kelvara::Client client(kelvara::Properties usage)
{
    kelvara::Client c;
    c.usage = std::move(usage);
    return c;
}

// A board of the server, its devices scaled by quarters (4: the server as described above).
kelvara::Devices makeBoard(int board, int quarters)
{
    kelvara::Devices devices;
    int cpus = kCpusPerBoard * quarters / 4, mems = kMemsPerBoard * quarters / 4,
        ios = kIosPerBoard * quarters / 4;
    for (int i = 0; i < cpus; i++) {
        int id = board * cpus + i;
        kelvara::Device cpu;
        cpu.conf() = kelvara::Properties{int32Property(RI_CPU_ID, id),
                                       stringProperty(RI_CPU_STATE, "online"),
                                       int32Property(RI_CPU_SPEED, 2150),
                                       int32Property(RI_CPU_ECACHE, 32)};
        std::string rsrc = "cpu" + std::to_string(id);
        cpu.clients().push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                      stringProperty(RI_CLIENT_USAGE, "pset " + std::to_string(i % 8) + " (batch)"),
                                      int32Property(RI_QUERY_STATE, 0)}));
        cpu.clients().push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                      stringProperty(RI_CLIENT_USAGE, "bound: pid " + std::to_string(1000 + id) + " (oracle)"),
                                      int32Property(RI_QUERY_STATE, 0)}));
        if (i % 2 == 1)
            cpu.clients().push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                          stringProperty(RI_CLIENT_USAGE, "interrupts: qlc" + std::to_string(i)),
                                          int32Property(RI_QUERY_STATE, 1),
                                          stringProperty(RI_QUERY_ERR, "interrupt targets cannot move")}));
        devices.cpus.push_back(cpu);
    }
    for (int i = 0; i < mems; i++) {
        kelvara::Device mem;
        mem.conf() = kelvara::Properties{
            int32Property(RI_MEM_BRD, 8192), int32Property(RI_MEM_PERM, i == 0 ? 2048 : 0),
            uint64Property(RI_MEM_ADDR, (static_cast<uint64_t>(board) << 40) | (static_cast<uint64_t>(i) << 33)),
            int32Property(RI_MEM_DOMAIN, 262144)};
        // A unit now and then is being drained to the next board.
        if (i % 16 == 15) {
            mem.conf()->push_back(stringProperty(RI_MEM_TARG, "SB" + std::to_string((board + 1) % kBoards)));
            mem.conf()->push_back(int32Property(RI_MEM_DEL, 2048));
            mem.conf()->push_back(int32Property(RI_MEM_REMAINING, 6144));
        }
        mem.clients().push_back(client({stringProperty(RI_CLIENT_RSRC, "kernel cage"),
                                      stringProperty(RI_CLIENT_USAGE, "kernel memory"),
                                      int32Property(RI_QUERY_STATE, i == 0 ? 1 : 0)}));
        devices.mems.push_back(mem);
    }
    for (int i = 0; i < ios; i++) {
        kelvara::Device io;
        int controller = board * ios + i;
        io.conf() = kelvara::Properties{stringProperty(RI_IO_DRV_INST, "ssd" + std::to_string(controller))};
        for (int j = 0; j < kClientsPerIo; j++) {
            char rsrc[64], usage[96];
            snprintf(rsrc, sizeof rsrc, "/dev/dsk/c%dt%dd0s%d", controller, j, j);
            snprintf(usage, sizeof usage, "mounted filesystem /export/b%02d/d%03d/s%d", board, i, j);
            io.clients().push_back(client({stringProperty(RI_CLIENT_RSRC, rsrc),
                                         stringProperty(RI_CLIENT_USAGE, usage),
                                         int32Property(RI_QUERY_STATE, 0)}));
        }
        devices.ios.push_back(io);
    }
    return devices;
}

// One arrangement of the server: the domain list the program reports and the answer each
// domain's agent gives, packed as the agent packs it.
struct Scenario {
    std::vector<DomainBrdEntry> entries;
    std::vector<std::vector<char>> answers;
};

// The scenarios: the server reported by device as one domain and collated as 16 one-board
// domains, then by device at the other scales.
struct ScenarioKind {
    const char *name;
    bool collated;
    int quarters;
};
const ScenarioKind kScenarios[] = {
    {"1 domain of 16 boards, by device", false, 4},
    {"16 one-board domains, collated", true, 4},
    {"x1/4, by device", false, 1},
    {"x4, by device", false, 16},
    {"x16, by device", false, 64},
};
constexpr int kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];
// The scaled rows, smallest first; scenario 0 is the server at x1.
const int kScaled[] = {2, 0, 3, 4};

DomainBrdEntry entryOf(const std::string &domain, int first, int count)
{
    DomainBrdEntry entry;
    memset(&entry, 0, sizeof entry);
    snprintf(entry.domainName, sizeof entry.domainName, "%s", domain.c_str());
    entry.boardCount = count;
    for (int k = 0; k < count; k++)
        snprintf(entry.boardNames[k], BOARD_NAME_SIZE, "SB%u", static_cast<unsigned>(first + k) & 15);
    return entry;
}

Scenario scenarioEntries(int index)
{
    Scenario scenario;
    if (!kScenarios[index].collated) {
        scenario.entries.push_back(entryOf("dom1", 0, kBoards));
    } else {
        for (int k = 0; k < kBoards; k++)
            scenario.entries.push_back(entryOf("dom" + std::to_string(k + 1), k, 1));
    }
    return scenario;
}

std::vector<char> packBoards(const std::vector<kelvara::Devices> &boards, int first, int count)
{
    std::vector<kelvara::AnswerAp> aps;
    for (int k = first; k < first + count; k++)
        aps.push_back({{stringProperty(RI_AP_REQ_ID, "SB" + std::to_string(k))}, &boards[k]});
    std::vector<char> packed = kelvara::packAnswer(aps);
    if (packed.empty()) {
        fprintf(stderr, "kelvara-bench: cannot pack an answer\n");
        exit(1);
    }
    return packed;
}

std::string answerPath(const std::string &dir, int scenario, std::size_t answer)
{
    return dir + "/answer-" + std::to_string(scenario) + "-" + std::to_string(answer);
}

std::string outputPath(const std::string &dir, int scenario)
{
    return dir + "/output-" + std::to_string(scenario);
}

void writeFile(const std::string &path, const char *data, std::size_t size)
{
    std::FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        fprintf(stderr, "kelvara-bench: cannot write %s\n", path.c_str());
        exit(1);
    }
}

std::vector<char> readFile(const std::string &path)
{
    std::vector<char> data;
    std::FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "kelvara-bench: cannot read %s\n", path.c_str());
        exit(1);
    }
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    fclose(file);
    return data;
}

// Packs every domain's answer of every scenario into dir, as the agents would answer; returns
// the packed bytes of each scenario.
std::vector<std::size_t> writeAnswers(const std::string &dir)
{
    std::vector<std::size_t> sizes(kScenarioCount, 0);
    for (int index = 0; index < kScenarioCount; index++) {
        std::vector<kelvara::Devices> boards;
        for (int k = 0; k < kBoards; k++)
            boards.push_back(makeBoard(k, kScenarios[index].quarters));
        Scenario scenario = scenarioEntries(index);
        for (std::size_t i = 0; i < scenario.entries.size(); i++) {
            int first = kScenarios[index].collated ? static_cast<int>(i) : 0;
            std::vector<char> packed = packBoards(boards, first, scenario.entries[i].boardCount);
            writeFile(answerPath(dir, index, i), packed.data(), packed.size());
            sizes[index] += packed.size();
        }
    }
    return sizes;
}

Scenario current;
std::vector<char> floorOutput;
std::size_t collatedLines;

// ---- The measured work ----

// main()'s part of a run from the retrieval on.
void runProgram()
{
    memcpy(domainBrdList, current.entries.data(), current.entries.size() * sizeof(DomainBrdEntry));
    domainBrdListCnt = static_cast<int32_t>(current.entries.size());
    displayControl = DISPLAY_BY_DEVICE;
    retrieveResourceInfo(0);
    printCollatedTables();
    fflush(stdout);
}

void writeFloorOutput()
{
    fwrite(floorOutput.data(), 1, floorOutput.size(), stdout);
    fflush(stdout);
}

void runFloor()
{
    for (std::vector<char> &answer : current.answers) {
        nvlist_t *list = nullptr;
        if (nvlist_unpack(answer.data(), answer.size(), &list, 0) != 0)
            _exit(3);
    }
    writeFloorOutput();
}

// The floor with the allocator of ri_unpack(), set up as ri_unpack() sets it up.
void runArenaFloor()
{
    static auto *arena = new kelvara::AnswerArena;
    for (std::vector<char> &answer : current.answers) {
        nvlist_t *list = nullptr;
        arena->expect(answer.size() * kelvara::kTreePerPackedByte);
        if (nvlist_xunpack(answer.data(), answer.size(), &list, arena->allocator()) != 0)
            _exit(3);
    }
    writeFloorOutput();
}

// The first half of the program's work alone: the answers unpacked and checked into handles.
void runResourceInfoUnpack()
{
    ri_unpack_fn unpack = reinterpret_cast<ri_unpack_fn>(g_libzemi_syms[RI_UNPACK_SLOT]);
    for (std::vector<char> &answer : current.answers) {
        ri_hdl_t *handle = nullptr;
        if (unpack(answer.data(), answer.size(), &handle) != 0)
            _exit(3);
    }
}

void appendCollatedLines()
{
    const char line[] = "dom1      SB0    0      online   2150   32      pset 1 (batch)"
                        "bound: pid 1000 (oracle)interrupts: qlc1\n";
    for (std::size_t i = 0; i < collatedLines; i++)
        bufferCollateCpuText(line);
}

// ---- Measuring ----

// The process's own CPU time: the work is single-threaded and writes to /dev/null, so this is
// its cost without the time the machine gave to others.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long statusKb(const char *field)
{
    std::FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    std::size_t length = strlen(field);
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, field, length) == 0)
            kb = atol(line + length);
    if (status != nullptr)
        fclose(status);
    return kb;
}

// A counter of the instructions this process runs in user space; -1 where the kernel or the
// machine gives none.
int instructionCounter()
{
    perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

// One measured run, in a process of its own: what it loaded is in place, memory that loading
// freed is given back, and the peak resident size starts again at the current one, so that the
// peak measured is what the work added.
int child(const std::string &work, const std::string &dir, long argument, int resultFd)
{
    void (*run)() = nullptr;
    if (work == "program" || work == "floor" || work == "arena" || work == "ri_unpack") {
        int index = static_cast<int>(argument);
        current = scenarioEntries(index);
        for (std::size_t i = 0; i < current.entries.size(); i++)
            current.answers.push_back(readFile(answerPath(dir, index, i)));
        if (work == "floor" || work == "arena")
            floorOutput = readFile(outputPath(dir, index));
        run = work == "program" ? runProgram
              : work == "floor" ? runFloor
              : work == "arena" ? runArenaFloor
                                : runResourceInfoUnpack;
        // The program's start before its work: the catalogue chosen, standard output's buffer
        // set (not a terminal here: /dev/null, as for a script that keeps the report).
        if (work == "program") {
            setlocale(LC_ALL, "");
            textdomain(KELVARA_TEXT_DOMAIN);
            setOutputBuffer();
        }
    } else if (work == "append") {
        collatedLines = static_cast<std::size_t>(argument);
        run = appendCollatedLines;
    } else {
        return 2;
    }
    malloc_trim(0);
    int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear < 0 || write(clear, "5", 1) != 1)
        return 2;
    close(clear);
    int counter = instructionCounter();
    long before = statusKb("VmRSS:");
    if (counter >= 0)
        ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
    double start = now();
    run();
    double seconds = now() - start;
    long long instructions = -1;
    if (counter >= 0) {
        ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
        if (read(counter, &instructions, sizeof instructions) != sizeof instructions)
            instructions = -1;
    }
    long added = statusKb("VmHWM:") - before;
    dprintf(resultFd, "%.9f %ld %lld\n", seconds, added, instructions);
    return 0;
}

struct Sample {
    double seconds = 0;
    long addedKb = 0;
    long long instructions = -1;
};

std::string self;
std::string workDir;

// Runs one measurement in a child process with standard output on outFd.
Sample measureOnce(const char *work, long argument, int outFd)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        exit(1);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        exit(1);
    if (pid == 0) {
        close(pipeFds[0]);
        if (dup2(outFd, STDOUT_FILENO) < 0)
            _exit(2);
        std::string arg = std::to_string(argument), fd = std::to_string(pipeFds[1]);
        execl(self.c_str(), self.c_str(), "--child", work, workDir.c_str(), arg.c_str(), fd.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    char result[128] = "";
    ssize_t n = read(pipeFds[0], result, sizeof result - 1);
    close(pipeFds[0]);
    int status = 0;
    Sample sample;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        n <= 0 ||
        sscanf(result, "%lf %ld %lld", &sample.seconds, &sample.addedKb, &sample.instructions) != 3) {
        fprintf(stderr, "kelvara-bench: a measured run of %s failed (status %d)\n", work, status);
        exit(1);
    }
    return sample;
}

template <class T>
T medianOf(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The program, both floors and ri_unpack alone, run in turn repeat times, so that each ratio
// compares runs made under the same conditions: the medians, and the largest memory added.
struct Comparison {
    double program, floor, arena, unpack, ratio, arenaRatio;
    long long programInstructions, floorInstructions, arenaInstructions, unpackInstructions;
    long programKb = 0, floorKb = 0, arenaKb = 0;
};

Comparison compare(int scenario, int outFd, int repeat)
{
    std::vector<double> program, floor, arena, unpack, ratio, arenaRatio;
    std::vector<long long> programI, floorI, arenaI, unpackI;
    Comparison c{};
    for (int i = 0; i < repeat; i++) {
        Sample p = measureOnce("program", scenario, outFd);
        program.push_back(p.seconds);
        programI.push_back(p.instructions);
        c.programKb = std::max(c.programKb, p.addedKb);
        Sample f = measureOnce("floor", scenario, outFd);
        Sample a = measureOnce("arena", scenario, outFd);
        Sample u = measureOnce("ri_unpack", scenario, outFd);
        floor.push_back(f.seconds);
        arena.push_back(a.seconds);
        unpack.push_back(u.seconds);
        ratio.push_back(p.seconds / f.seconds);
        arenaRatio.push_back(p.seconds / a.seconds);
        floorI.push_back(f.instructions);
        arenaI.push_back(a.instructions);
        unpackI.push_back(u.instructions);
        c.floorKb = std::max(c.floorKb, f.addedKb);
        c.arenaKb = std::max(c.arenaKb, a.addedKb);
    }
    c.program = medianOf(program);
    c.programInstructions = medianOf(programI);
    c.floor = medianOf(floor);
    c.arena = medianOf(arena);
    c.unpack = medianOf(unpack);
    c.ratio = medianOf(ratio);
    c.arenaRatio = medianOf(arenaRatio);
    c.floorInstructions = medianOf(floorI);
    c.arenaInstructions = medianOf(arenaI);
    c.unpackInstructions = medianOf(unpackI);
    return c;
}

double mib(long kb)
{
    return static_cast<double>(kb) / 1024.0;
}

// Millions of instructions, or a dash where none were counted.
std::string mega(long long instructions)
{
    if (instructions < 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.1f", static_cast<double>(instructions) / 1e6);
    return text;
}

// ---- Whole processes: the small run ----

struct ProcessRun {
    double wall, cpu;
};

// Runs argv with its output on /dev/null: the wall time from its start to its end, and its CPU
// time. Started by posix_spawn(), which does not copy the benchmark's own memory as fork() does.
ProcessRun runProcess(const char *const *argv, int devNull)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devNull, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
    double start = wallNow();
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage;
    if (error != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 127) {
        fprintf(stderr, "kelvara-bench: %s did not run\n", argv[0]);
        exit(1);
    }
    double wall = wallNow() - start;
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {wall, cpu};
}

// kelvara sb0 on the built-in platform beside lsblk and /bin/true, in turn, runs times each.
void smallRun(int devNull, int runs)
{
    unsetenv("KELVARA_PLATFORM");
    const char *const kelvara[] = {KELVARA_PROGRAM, "sb0", nullptr};
    const char *const lsblk[] = {"/usr/bin/lsblk", nullptr};
    const char *const truth[] = {"/bin/true", nullptr};
    const char *const *programs[] = {kelvara, lsblk, truth};
    const char *names[] = {"kelvara sb0 (built-in platform)", "lsblk", "/bin/true"};
    std::vector<double> wall[3], cpu[3], ratio;
    for (int r = 0; r < runs + 5; r++) {
        ProcessRun runs3[3];
        for (int p = 0; p < 3; p++)
            runs3[p] = runProcess(programs[p], devNull);
        // The first runs warm the page cache and are not counted.
        if (r < 5)
            continue;
        for (int p = 0; p < 3; p++) {
            wall[p].push_back(runs3[p].wall);
            cpu[p].push_back(runs3[p].cpu);
        }
        ratio.push_back(runs3[0].wall / runs3[1].wall);
    }
    printf("\n%-34s %12s %12s\n", "small run, whole processes", "wall ms", "CPU ms");
    for (int p = 0; p < 3; p++)
        printf("%-34s %12.3f %12.3f\n", names[p], medianOf(wall[p]) * 1e3, medianOf(cpu[p]) * 1e3);
    double r = medianOf(ratio);
    printf("kelvara sb0 / lsblk (wall, median of %d paired runs): %.2f: %s\n", runs, r,
           r <= 1.0 ? "met" : "NOT met");
}

// Writes the answers of every scenario and what the program prints for each into dir.
std::vector<std::size_t> prepare(const std::string &dir, std::vector<long> &lines,
                                 std::vector<std::size_t> &outputBytes)
{
    std::vector<std::size_t> sizes = writeAnswers(dir);
    for (int index = 0; index < kScenarioCount; index++) {
        // The floors write exactly what the program wrote.
        std::string output = outputPath(dir, index);
        int outFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0)
            exit(1);
        measureOnce("program", index, outFd);
        close(outFd);
        std::vector<char> bytes = readFile(output);
        lines.push_back(std::count(bytes.begin(), bytes.end(), '\n'));
        outputBytes.push_back(bytes.size());
    }
    return sizes;
}

}  // namespace

// The agent client: the answer of the entry's domain, packed beforehand, handed out as it is.
// Declared from the real one, so that the two cannot drift apart.
extern "C" decltype(RHMApp_handleRiInitRequest) __wrap_RHMApp_handleRiInitRequest;
extern "C" int __wrap_RHMApp_handleRiInitRequest(RiInitRequest *request, uint32_t *size,
                                                 char **packed, int *requestError)
{
    const DomainBrdEntry *entry = static_cast<const DomainBrdEntry *>(request->domainEntry);
    std::size_t index = static_cast<std::size_t>(entry - domainBrdList);
    std::vector<char> &answer = current.answers.at(index);
    *requestError = 0;
    *packed = answer.data();
    *size = static_cast<uint32_t>(answer.size());
    return 0;
}

// Nothing to plan: no agent is reached, so the run reads no platform for it.
extern "C" decltype(RHMApp_planRiInitRequests) __wrap_RHMApp_planRiInitRequests;
extern "C" void __wrap_RHMApp_planRiInitRequests(const RiInitRequest *, int) {}

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], atol(argv[4]), atoi(argv[5]));

    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    int devNull = open("/dev/null", O_WRONLY);
    if (length <= 0 || devNull < 0) {
        fprintf(stderr, "kelvara-bench: %s\n", strerror(errno));
        return 1;
    }
    self.assign(exe, static_cast<std::size_t>(length));
    std::vector<long> lines;
    std::vector<std::size_t> outputBytes;
    if (argc == 3 && strcmp(argv[1], "--prepare") == 0) {
        workDir = argv[2];
        prepare(workDir, lines, outputBytes);
        return 0;
    }

    int repeat = argc > 1 ? atoi(argv[1]) : 21;
    if (repeat < 1)
        repeat = 1;
    // The children inherit the CPU.
    int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0)
        CPU_SET(cpu, &one);
    if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0)
        fprintf(stderr, "kelvara-bench: runs not held to one CPU: %s\n", strerror(errno));
    else
        printf("every run on CPU %d\n", cpu);
    char dirTemplate[] = "/tmp/kelvara-bench.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        fprintf(stderr, "kelvara-bench: %s\n", strerror(errno));
        return 1;
    }
    workDir = dirTemplate;
    std::vector<std::size_t> answerBytes = prepare(workDir, lines, outputBytes);

    bool ratioMet = true;
    printf("%-34s %8s %9s %9s %10s %9s %9s %7s %7s %9s %9s %9s\n", "report", "lines",
           "output B", "answer B", "kelvara ms", "floor ms", "arena ms", "/floor", "/arena",
           "kelvara MB", "floor MB", "arena MB");
    std::vector<Comparison> main;
    for (int index = 0; index < 2; index++) {
        Comparison c = compare(index, devNull, repeat);
        main.push_back(c);
        ratioMet = ratioMet && c.ratio <= 1.0;
        printf("%-34s %8ld %9zu %9zu %10.2f %9.2f %9.2f %7.2f %7.2f %9.1f %9.1f %9.1f\n",
               kScenarios[index].name, lines[index], outputBytes[index], answerBytes[index],
               c.program * 1e3, c.floor * 1e3, c.arena * 1e3, c.ratio, c.arenaRatio,
               mib(c.programKb), mib(c.floorKb), mib(c.arenaKb));
    }
    // Only where the kernel lets a process count its own instructions.
    if (main[0].programInstructions >= 0)
        printf("\n%-34s %10s %9s %9s %9s %9s\n", "millions of instructions", "kelvara", "floor",
               "arena", "ri_unpack", "render");
    for (int index = 0; index < 2 && main[0].programInstructions >= 0; index++) {
        const Comparison &c = main[index];
        long long render = c.programInstructions < 0 || c.unpackInstructions < 0
                               ? -1
                               : c.programInstructions - c.unpackInstructions;
        printf("%-34s %10s %9s %9s %9s %9s\n", kScenarios[index].name,
               mega(c.programInstructions).c_str(), mega(c.floorInstructions).c_str(),
               mega(c.arenaInstructions).c_str(), mega(c.unpackInstructions).c_str(),
               mega(render).c_str());
    }
    printf("\n%-34s %11s %9s\n", "where kelvara's time goes, ms", "ri_unpack", "render");
    for (int index = 0; index < 2; index++)
        printf("%-34s %11.2f %9.2f\n", kScenarios[index].name, main[index].unpack * 1e3,
               (main[index].program - main[index].unpack) * 1e3);

    // The scales are run in turn, round after round, so that a spell of load on the shared
    // machine falls on all of them alike; the median of each, and the largest memory added.
    // Beside the median, the fastest run of each: what a line costs when no other work on the
    // machine got in the way; and the time per line against that of x1 in the same round,
    // the median of those ratios, as the floor's ratio is taken of runs one after the other.
    printf("\n%-34s %8s %11s %10s %9s %9s %7s %10s %9s\n", "scaled server, by device", "lines",
           "answer MB", "kelvara ms", "ns/line", "fastest", "/x1", "peak MiB", "/answer");
    constexpr int kScaledCount = sizeof kScaled / sizeof kScaled[0];
    std::vector<double> scaledSeconds[kScaledCount];
    long scaledKb[kScaledCount] = {};
    for (int r = 0; r < repeat; r++) {
        for (int k = 0; k < kScaledCount; k++) {
            Sample sample = measureOnce("program", kScaled[k], devNull);
            scaledSeconds[k].push_back(sample.seconds);
            scaledKb[k] = std::max(scaledKb[k], sample.addedKb);
        }
    }
    double fewest = 0, most = 0, fewestFast = 0, mostFast = 0, worstMemory = 0;
    double fewestPaired = 1, mostPaired = 1;  // x1 against itself
    const int x1 = 1;  // kScaled[1] is the server at x1
    for (int k = 0; k < kScaledCount; k++) {
        int index = kScaled[k];
        std::vector<double> paired;
        for (int r = 0; r < repeat; r++)
            paired.push_back(scaledSeconds[k][r] / static_cast<double>(lines[index]) /
                             (scaledSeconds[x1][r] / static_cast<double>(lines[kScaled[x1]])));
        double againstX1 = medianOf(paired);
        fewestPaired = std::min(fewestPaired, againstX1);
        mostPaired = std::max(mostPaired, againstX1);
        double seconds = medianOf(scaledSeconds[k]);
        double perLine = seconds / static_cast<double>(lines[index]) * 1e9;
        double fastest = *std::min_element(scaledSeconds[k].begin(), scaledSeconds[k].end()) /
                         static_cast<double>(lines[index]) * 1e9;
        fewestFast = fewestFast == 0 ? fastest : std::min(fewestFast, fastest);
        mostFast = std::max(mostFast, fastest);
        double memory = static_cast<double>(scaledKb[k]) * 1024.0 / static_cast<double>(answerBytes[index]);
        fewest = fewest == 0 ? perLine : std::min(fewest, perLine);
        most = std::max(most, perLine);
        worstMemory = std::max(worstMemory, memory);
        printf("%-34s %8ld %11.2f %10.2f %9.0f %9.0f %7.2f %10.1f %9.2f\n",
               kScenarios[index].name, lines[index],
               static_cast<double>(answerBytes[index]) / 1e6, seconds * 1e3, perLine, fastest,
               againstX1, mib(scaledKb[k]), memory);
    }

    smallRun(devNull, repeat * 5);

    printf("\n%-34s %12s %12s\n", "collated lines appended", "ns per line", "MiB");
    double perLine[2];
    const long counts[2] = {1000, 1000000};
    for (int i = 0; i < 2; i++) {
        std::vector<double> times;
        long addedKb = 0;
        // A thousand lines take a fraction of a millisecond: more runs steady their median.
        int runs = i == 0 ? repeat * 5 : repeat;
        for (int r = 0; r < runs; r++) {
            Sample sample = measureOnce("append", counts[i], devNull);
            times.push_back(sample.seconds);
            addedKb = std::max(addedKb, sample.addedKb);
        }
        perLine[i] = medianOf(times) / static_cast<double>(counts[i]) * 1e9;
        printf("%-34ld %12.1f %12.1f\n", counts[i], perLine[i], mib(addedKb));
    }
    double spread = perLine[1] / perLine[0];
    double flat = mostPaired / fewestPaired, flatMedians = most / fewest,
           flatFast = mostFast / fewestFast;
    printf("\ntargets: kelvara/floor at most 1.0 by device and collated: %s; time per line flat "
           "within 20%% from x1/4 to x16 (largest/smallest against x1 in the same round %.2f; "
           "of the medians %.2f, of the fastest runs %.2f): %s; peak memory at most 3 times "
           "the answer (worst %.2f): %s; time per collated line no more than 20%% above at "
           "1,000,000 lines than at 1,000 (%.2f; below 1 where the many lines fill large "
           "pages): %s\n",
           ratioMet ? "met" : "NOT met", flat, flatMedians, flatFast, flat <= 1.2 ? "met" : "NOT met",
           worstMemory,
           worstMemory <= 3.0 ? "met" : "NOT met", spread,
           spread <= 1.2 ? "met" : "NOT met");

    for (int index = 0; index < kScenarioCount; index++) {
        Scenario scenario = scenarioEntries(index);
        for (std::size_t i = 0; i < scenario.entries.size(); i++)
            unlink(answerPath(workDir, index, i).c_str());
        unlink(outputPath(workDir, index).c_str());
    }
    rmdir(workDir.c_str());
    return 0;
}
