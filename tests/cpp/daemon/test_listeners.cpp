// Socket-tool output parsing, on the sample lines of each tool and platform.
#include <gtest/gtest.h>

#include "daemon/listeners.hpp"

using vt::daemon::Listener;
namespace d = vt::daemon;

namespace {

// Binds the pid extractor that the tests use for both ss and netstat lines, so the table below
// holds rows of either tool.
std::vector<Listener> tlnp(std::string_view output) { return d::parse_tlnp(output, d::extract_pid_from_ss_line); }

}  // namespace

// A row counts when its state is LISTENING and both its port and pid are usable. Established,
// waiting and UDP rows, the headings, a pid that is no number and port 0 each give nothing.
TEST(WindowsNetstat, ListeningLinesOnly) {
  struct Case {
    const char* output;
    std::vector<Listener> expected;
  };
  const Case cases[] = {
      {"  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4242\r\n", {{8000, 4242}}},
      {"  TCP    [::]:8000              [::]:0                 LISTENING       4242\r\n", {{8000, 4242}}},
      {"  TCP    127.0.0.1:8000         127.0.0.1:50000        ESTABLISHED     4242\r\n"
       "  TCP    127.0.0.1:8000         127.0.0.1:50001        TIME_WAIT       0\r\n"
       "  UDP    0.0.0.0:5353           *:*                                    1234\r\n",
       {}},
      {"Active Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
       "  TCP    192.168.1.5:139        0.0.0.0:0              LISTENING       4\r\n",
       {{139, 4}}},
      {"  TCP    0.0.0.0:8000  0.0.0.0:0  LISTENING  notapid\r\n", {}},
      {"  TCP    0.0.0.0:0     0.0.0.0:0  LISTENING  17\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(d::parse_windows_netstat(c.output), c.expected) << c.output;
  // The IPv4 and the IPv6 line of one server name it once.
  auto both = d::parse_windows_netstat(
      "  TCP    0.0.0.0:8000   0.0.0.0:0   LISTENING   4242\n  TCP    [::]:8000   [::]:0   LISTENING   4242\n");
  // Parsing alone keeps both address families as separate entries; merging them is the job of
  // unique_by_port.
  EXPECT_EQ(d::unique_by_port(both), (std::vector<Listener>{{8000, 4242}}));
}

// 80 and 800 are beginnings of 8000, so a search for the text ":80" would name the wrong owner. A
// matching port whose pid column is "-" gives no owner either.
TEST(WindowsNetstat, PortLookupMatchesTheWholePort) {
  const char* output = "  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4242\r\n";
  EXPECT_EQ(d::windows_netstat_owner(output, 8000), 4242);
  EXPECT_EQ(d::windows_netstat_owner(output, 80), std::nullopt);
  EXPECT_EQ(d::windows_netstat_owner(output, 800), std::nullopt);
  EXPECT_EQ(d::windows_netstat_owner("  TCP  0.0.0.0:8000  0.0.0.0:0  LISTENING  -\r\n", 8000), std::nullopt);
}

TEST(SsAndNetstat, TlnpLines) {
  struct Case {
    const char* output;
    std::vector<Listener> expected;
  };
  const Case cases[] = {
      {"State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
       "LISTEN 0      4096   127.0.0.53%lo:53    0.0.0.0:*         users:((\"systemd-resolve\",pid=612,fd=14))\n",
       {{53, 612}}},
      {"LISTEN 0      4096   127.0.0.53%lo:53    0.0.0.0:*\n", {}},  // owner hidden
      {"tcp        0      0 0.0.0.0:8000            0.0.0.0:*               LISTEN      4242/server\n",
       {{8000, 4242}}},
      {"tcp        0      0 0.0.0.0:8000            0.0.0.0:*               LISTEN      -\n", {}},
      {"tcp6       0      0 :::8000                 :::*                    LISTEN      4242/server\n",
       {{8000, 4242}}},
      {"LISTEN 0 128 [::]:8000 [::]:* users:((\"python3\",pid=77,fd=3),(\"python3\",pid=78,fd=3))\n",
       {{8000, 77}}},
      {"LISTEN 0 128 *:http [::]:* users:((\"nginx\",pid=9,fd=6))\n", {}},  // port not numeric
  };
  for (const auto& c : cases) EXPECT_EQ(tlnp(c.output), c.expected) << c.output;
}

TEST(SsAndNetstat, PidOfALine) {
  // An empty pid= does not end the search: the next one is used, and 0612 is read as decimal 612.
  EXPECT_EQ(d::extract_pid_from_ss_line("users:((\"a\",pid=,fd=1),(\"b\",pid=0612,fd=2))"), 612);
  // Without any pid= the owner comes from the netstat form, the digits before the slash in
  // 4242/server.
  EXPECT_EQ(d::extract_pid_from_ss_line("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN 4242/server"), 4242);
  EXPECT_EQ(d::extract_pid_from_ss_line("tcp 0 0 0.0.0.0:8000 0.0.0.0:* LISTEN -"), std::nullopt);
  EXPECT_EQ(d::extract_pid_from_ss_line("   "), std::nullopt);
}

TEST(Lsof, NameColumnGivesThePort) {
  // Two rows are well formed. The others lack the name column, have a pid that is no number, or
  // name an address without a port, and each is skipped without spoiling its neighbours.
  const char* output =
      "COMMAND  PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "server  4242 user   7u  IPv4 0x1234      0t0  TCP *:8000 (LISTEN)\n"
      "server  4242 user   8u  IPv6 0x1235      0t0  TCP [::1]:8001 (LISTEN)\n"
      "short   11 user 3u IPv4 0x1 0t0 TCP\n"
      "odd     xx user   7u  IPv4 0x1234      0t0  TCP *:9000 (LISTEN)\n"
      "noport  12 user   7u  IPv4 0x1234      0t0  TCP localhost (LISTEN)\n";
  EXPECT_EQ(d::parse_lsof(output), (std::vector<Listener>{{8000, 4242}, {8001, 4242}}));
  // The first line is taken as the heading, so a lone data row yields nothing.
  EXPECT_EQ(d::parse_lsof("server 4242 user 7u IPv4 0x1234 0t0 TCP *:8000 (LISTEN)\n"), std::vector<Listener>{});
}

TEST(Listeners, FirstEntryOfAPortWins) {
  // Order of first appearance is kept, and pid 3 is dropped because port 8000 already belongs to
  // pid 1.
  EXPECT_EQ(d::unique_by_port({{8000, 1}, {8001, 2}, {8000, 3}}), (std::vector<Listener>{{8000, 1}, {8001, 2}}));
}
