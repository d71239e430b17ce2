/*
 * Covers two platform-bound areas: choosing a llama.cpp release build for a system, and running
 * child processes. The release tests follow a choice from the architecture word and the variant to
 * an asset name or a reason for having none. The process tests start real commands, so they need a
 * POSIX system, and check how children are stopped, captured and timed out.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "vehicle/server_lookup.hpp"

namespace vv = vt::vehicle;

namespace {

// The first line that `fd` gives within `timeout_ms` (less when it ends or time runs out first).
std::string first_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char c = 0;
  while (true) {
    // The remaining time is worked out anew for each byte, so a slow trickle of output cannot
    // stretch the total wait beyond timeout_ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    // Reading a byte at a time leaves whatever follows the newline in the pipe. End of file or a
    // read error also stops here, and the caller gets the part gathered so far.
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

TEST(ReleaseChoice, ArchitectureWords) {
  EXPECT_EQ(vv::normalise_arch("AMD64"), "x64");
  EXPECT_EQ(vv::normalise_arch("x86_64"), "x64");
  EXPECT_EQ(vv::normalise_arch("aarch64"), "arm64");
  EXPECT_EQ(vv::normalise_arch("ARM64"), "arm64");
  // A word that is not recognised comes back as it is.
  EXPECT_EQ(vv::normalise_arch("armv7l"), "armv7l");
}

TEST(ReleaseChoice, AutoVariantAndFallBack) {
  struct Case { const char* s; const char* variant; bool gpu; std::vector<std::string> tried; };
  std::vector<Case> cases = {
      {"linux", "auto", true, {"vulkan", "cpu"}},  {"linux", "auto", false, {"cpu"}},
      {"windows", "auto", true, {"cuda", "cpu"}},  {"windows", "auto", false, {"cpu"}},
      {"darwin", "auto", true, {"metal"}},         {"darwin", "cpu", false, {"cpu"}},
      {"linux", "cuda", true, {"cuda"}},           {"linux", "vulkan", false, {"vulkan", "cpu"}},
  };
  for (const auto& c : cases) {
    // resolve_variant turns "auto" into a concrete variant using the GPU flag, and
    // variant_candidates then lists what to try in order. A named variant ignores the flag:
    // "vulkan" on Linux without a GPU is still tried before "cpu". "cuda" falls back to "cpu" on
    // Windows but stands alone on Linux.
    auto v = vv::resolve_variant(c.s, c.variant, c.gpu);
    EXPECT_EQ(vv::variant_candidates(c.s, v), c.tried) << c.s << " " << c.variant;
  }
}

TEST(ReleaseChoice, AssetTable) {
  using P = std::pair<std::optional<std::string>, std::string>;
  EXPECT_EQ(vv::llama_asset("T", "linux", "arm64", "vulkan"), P("llama-T-bin-ubuntu-vulkan-arm64.tar.gz", ""));
  // A variant the system has no use for gives the plain build instead of failing, as does Vulkan
  // on Windows arm64 below.
  EXPECT_EQ(vv::llama_asset("T", "linux", "x64", "metal"), P("llama-T-bin-ubuntu-x64.tar.gz", ""));
  // With no asset name, the second part tells why; next to a name, as for CUDA on Windows, it is a
  // hint.
  EXPECT_FALSE(vv::llama_asset("T", "linux", "x64", "cuda").first);
  EXPECT_EQ(vv::llama_asset("T", "linux", "x64", "cuda").second,
            "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for CUDA speed");
  EXPECT_EQ(vv::llama_asset("T", "darwin", "arm64", "cuda"), P("llama-T-bin-macos-arm64.tar.gz", ""));
  EXPECT_EQ(vv::llama_asset("T", "windows", "x64", "cuda"),
            P("llama-T-bin-win-cuda-13.3-x64.zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH"));
  EXPECT_EQ(vv::llama_asset("T", "windows", "arm64", "vulkan"), P("llama-T-bin-win-cpu-arm64.zip", ""));
  EXPECT_EQ(vv::llama_asset("T", "freebsd", "x64", "cpu"), P(std::nullopt, "unsupported platform freebsd/x64"));
}

TEST(ReleaseChoice, TagsArePlainWords) {
  for (const char* good : {"b6000", "v1.2.3-rc_1", "0"}) EXPECT_TRUE(vv::valid_tag(good)) << good;
  // Dots and hyphens are accepted inside a tag but not at its start; slashes, blanks, '?' and '%'
  // are refused anywhere.
  for (const char* bad : {"", "../x", "-b1", ".hidden", "b1/../../x", "a b", "b1?x=1", "b%2F"})
    EXPECT_FALSE(vv::valid_tag(bad)) << bad;
}

TEST(ChildProcess, StopEscalatesFromTermToKill) {
  vt::proc::SpawnOptions options;
  // The empty trap makes the shell ignore TERM, and the sleeps it starts inherit that, so only
  // KILL can end the loop.
  options.argv = {"/bin/sh", "-c", "trap '' TERM; echo trapped; while :; do sleep 0.05; done"};
  options.out = vt::proc::Stdio::Pipe;
  options.new_process_group = true;
  auto child = vt::proc::Child::spawn(options);
  // Waiting for this line is essential: a TERM sent before the trap is set would end the shell at
  // once, and the step to KILL would go untested.
  ASSERT_EQ(first_line(child.stdout_fd(), 30000), "trapped");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.stop(0.5, 5.0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first argument of stop is the time allowed after TERM, so KILL cannot have come sooner
  // than 0.5 s.
  EXPECT_GE(took, 0.5);
  // A child ended by a signal reports the negated signal number.
  EXPECT_EQ(child.poll(), -SIGKILL);
}

TEST(ChildProcess, StopEndsAPoliteChildWithTerm) {
  vt::proc::SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.new_process_group = true;
  auto child = vt::proc::Child::spawn(options);
  EXPECT_TRUE(child.stop(5.0, 5.0));
  EXPECT_EQ(child.poll(), -SIGTERM);
  EXPECT_TRUE(child.stop(5.0, 5.0));  // a second stop does nothing
}

TEST(ChildProcess, CaptureAndTimeOut) {
  auto done = vt::proc::run_capture({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10);
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.out, "out\n");
  EXPECT_EQ(done.err, "err\n");
  try {
    vt::proc::run_capture({"sleep", "30"}, 0.3);
    FAIL() << "no time-out";
  } catch (const vt::Error& e) {
    // Running out of time is thrown as an error of its own kind, not returned as an exit code.
    EXPECT_EQ(e.kind(), vt::ErrorKind::Timeout);
  }
  // A program that cannot be started throws as well, so an exit code always comes from a command
  // that ran.
  EXPECT_THROW(vt::proc::run_capture({"/nonexistent/prog"}, 1), vt::Error);
}
