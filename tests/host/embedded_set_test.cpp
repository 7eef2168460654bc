// The content set compiled into the program, and the lanjian-server executable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "content_set.hpp"
#include "expect_reply.hpp"
#include "serve.hpp"
#include "webset.hpp"

// Checks the compiled-in content by two routes: a server started inside the test process, and the
// executable run as a child with its output on pipes. The in-process tests share one server and
// compare its replies with the web directory's files or with the bytes held by the embedded
// content. The child tests spawn, read the pipes, send a signal where the child would keep
// running, and call wait_exit last, because it closes the pipes. The busy-port test joins both
// routes by giving a child the shared server's port.
extern char** environ;

namespace lanjian::test {
namespace {

// The static is initialised on the first call, so the tests share one server. If starting it
// throws, the static stays uninitialised and the next call tries again.
const StartAddress& embedded_server() {
  static const StartAddress address = [] {
    server::ServeOptions options;
    // Port 0 lets the system pick a free port; the real one is read back from the start address.
    options.port = 0;
    server::ServeResult result = server::serve(options);
    if (!result) throw std::runtime_error(result.error.message());
    return split_start_address(result.start_address);
  }();
  return address;
}

// The path is appended to the access prefix, so an empty path asks for the prefix itself. Extra
// headers are passed as complete lines, each ending in "\r\n".
Reply get_embedded(const std::string& path, const std::string& headers = {}) {
  const StartAddress& s = embedded_server();
  return round_trip(s.port, request_text("GET", s.prefix + path, s.host, headers));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A member that carries a build setting is served as the build configured it.
std::filesystem::path served_source(const std::filesystem::path& source) {
  // The lookup uses the file name alone, which is enough because the caller's directory walk does
  // not enter subdirectories.
  std::filesystem::path configured =
      std::filesystem::path(LANJIAN_CONFIGURED_WEB_DIR) / source.filename();
  return std::filesystem::exists(configured) ? configured : source;
}

TEST(EmbeddedSet, EveryWebFileIsServedUnchanged) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LANJIAN_WEB_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    // The index page is asked for by the empty path, since its own name answers with a redirect.
    Reply reply = get_embedded(name == "index.html" ? "" : name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, read_file(served_source(entry.path())));
    ++files;
  }
  // Without this check an empty directory would pass with nothing compared.
  EXPECT_GT(files, 0);
}

TEST(EmbeddedSet, AccountScriptCarriesTheBuildsDestinations) {
  std::string script = get_embedded("account.js").body;
  // Searching for the whole assignment, quotes included, means the address turning up elsewhere in
  // the script does not count.
  EXPECT_NE(script.find(std::string("const BASE = '") + LANJIAN_CLOUD_ORIGIN + "';"),
            std::string::npos);
  EXPECT_NE(script.find(std::string("const AI_URL = '") + LANJIAN_AI_URL + "';"),
            std::string::npos);
  // No placeholder may be left unreplaced.
  EXPECT_EQ(script.find("@LANJIAN_"), std::string::npos);
}

// Large members go out from the executable file; what arrives must be the member's bytes.
TEST(EmbeddedSet, LargeMembersArriveWholeAndInRanges) {
  auto content = server::embedded_content();
  const server::ContentSet::Member* page = content->member("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->file.has_value()) << "embedded members should be found in the executable";
  int checked = 0;
  for (const char* name : {"words.js", "short-meanings.js", "human-audio.js", "american.clips"}) {
    const server::ContentSet::Member* member = content->member(name);
    // The size floor keeps the range below, whose last byte is 299999, wholly inside the member.
    if (!member || member->bytes.size() < 300'000) continue;
    SCOPED_TRACE(name);
    const std::string_view bytes = member->bytes;
    Reply whole = get_embedded(name);
    EXPECT_EQ(whole.status, 200);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole member.
    EXPECT_TRUE(whole.body == bytes);
    Reply middle = get_embedded(name, "Range: bytes=100000-299999\r\n");
    EXPECT_EQ(middle.status, 206);
    // Both ends of a range are included: 299999 - 100000 + 1 = 200000 bytes.
    EXPECT_TRUE(middle.body == bytes.substr(100000, 200000));
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "the data build has made no large member yet";
}

// Clips cut from the real pack by the real index match the pack's bytes at the index's place.
TEST(EmbeddedSet, ClipsComeFromThePackAtTheIndexedPlace) {
  auto content = server::embedded_content();
  auto index_text = content->find("american-index.json");
  auto pack = content->find("american.clips");
  if (!index_text || !pack) GTEST_SKIP() << "the data build has not made the clip pack";
  nlohmann::json index = nlohmann::json::parse(*index_text);
  ASSERT_TRUE(index.is_object());
  ASSERT_FALSE(index.empty());

  Reply first100 = get_embedded("american.clips", "Range: bytes=0-99\r\n");
  EXPECT_EQ(first100.status, 206);
  EXPECT_EQ(first100.body, std::string(pack->substr(0, 100)));

  // A sample spread over the index, plus the headwords the page is known to ask for.
  std::vector<std::string> sample;
  // With 1000 headwords the step is 40, which samples 25 of them. Below 25 the division gives 0,
  // and the floor of 1 avoids a modulo by zero.
  std::size_t i = 0, step = std::max<std::size_t>(1, index.size() / 25);
  for (auto it = index.begin(); it != index.end(); ++it, ++i)
    if (i % step == 0) sample.push_back(it.key());
  for (const char* word : {"April", "april", "zoom in on"})
    if (index.contains(word)) sample.push_back(word);
  for (const std::string& word : sample) {
    SCOPED_TRACE(word);
    // An index entry is an array with the offset into the pack first and the length second.
    std::uint64_t offset = index[word][0], length = index[word][1];
    std::string query;
    // Every byte is escaped, so spaces and non-ASCII letters need no special case: "A" (0x41)
    // becomes "%41". The unsigned type keeps the shifted value within 0 to 15 as an index into
    // kHex.
    for (unsigned char c : word) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      query += '%';
      query += kHex[c >> 4];
      query += kHex[c & 15];
    }
    Reply reply = get_embedded("voice?word=" + query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(reply.body, std::string(pack->substr(offset, length)));
  }
}

// The executable, run as a child process.
struct Child {
  // The -1 values mean "not started"; wait_exit reaps the process and closes both descriptors.
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Starts the executable with its stdout and stderr each on a pipe, and returns the read ends. The
// caller must pass the result to wait_exit.
Child spawn(std::vector<std::string> args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  args.insert(args.begin(), LANJIAN_SERVER_EXE);
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so they are taken only after the insert above,
  // which may move those strings.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, LANJIAN_SERVER_EXE, &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the write ends, or read_all would never see the end of the
  // output.
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The end of
// output also ends the line.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns once no write end is open, in practice when the child has exited, so it would block on a
// child that keeps serving.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Gives the exit code, or -1 when a signal ended the child, which keeps a crash apart from a
// normal exit. Call it once per child, as it closes the descriptors.
int wait_exit(const Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out);
  close(child.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServerExecutable, PrintsStartAddressServesAndStopsOnSigterm) {
  Child child = spawn({"--port", "0", "--cloud-origin", "https://127.0.0.1:1"});
  // Reading this line also waits for the server to be ready to answer.
  StartAddress s = split_start_address(read_line(child.out));
  EXPECT_EQ(s.prefix.size(), 42u);
  EXPECT_EQ(round_trip(s.port, request_text("GET", s.prefix, s.host)).status, 200);
  kill(child.pid, SIGTERM);
  // Unhandled, SIGTERM would end the process by signal and give -1, so 0 shows an orderly stop.
  EXPECT_EQ(wait_exit(child), 0);
}

// Large members go out from the executable's file; a client that goes away in the middle of one
// (as a page does when it is reloaded) ends that answer, never the program.
TEST(ServerExecutable, ClientsLeavingInTheMiddleOfAFileLeaveItServing) {
  Child child = spawn({"--port", "0", "--cloud-origin", "https://127.0.0.1:1"});
  StartAddress s = split_start_address(read_line(child.out));
  const std::string request = request_text("GET", s.prefix + "words.js", s.host);
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char first[4096];
    // Waiting for the full buffer makes sure the answer is under way before the client leaves.
    ASSERT_GT(::recv(fd, first, sizeof first, MSG_WAITALL), 0);
    if (i % 2) {  // every other one resets the connection instead of ending it
      // Lingering switched on with a time of zero makes close() drop the connection with a reset.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  EXPECT_EQ(round_trip(s.port, request_text("GET", s.prefix + "plane.svg", s.host)).status, 200);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child), 0);  // not ended by a signal on the way
}

TEST(ServerExecutable, BadOptionPrintsUsageAndExits2) {
  // In order: an unknown option, a missing value, a port above 65535, a port that is not a number,
  // and a stray argument.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--port"}, {"--port", "70000"}, {"--port", "x1"}, {"extra"}}) {
    Child child = spawn(args);
    std::string err = read_all(child.err);
    EXPECT_NE(err.find("usage: lanjian-server"), std::string::npos) << err;
    EXPECT_EQ(wait_exit(child), 2);
  }
}

TEST(ServerExecutable, BusyPortExits1) {
  // The shared server still holds its port, so the child cannot bind it. This failure exits with
  // 1, apart from the 2 for bad usage.
  const StartAddress& busy = embedded_server();
  Child child = spawn({"--port", std::to_string(busy.port)});
  std::string err = read_all(child.err);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(wait_exit(child), 1);
}

}  // namespace
}  // namespace lanjian::test
