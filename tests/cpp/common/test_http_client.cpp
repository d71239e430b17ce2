/*
 * Exercises vt::http::perform over real connections to servers that run in the embedded Python
 * interpreter, and parse_header_line on its own. A fixture test stores a file, may choose how the
 * server misbehaves, then requests the file and checks the response or the error. Client and
 * server share one process and one GIL, so a test that blocks in native code, such as a thread
 * join, has to release the GIL first or the server cannot answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/embed.h>

#include "common/http_client.hpp"
#include "common/interpreter_exit.hpp"

namespace py = pybind11;
using namespace std::chrono_literals;
using vt::http::Headers;
using vt::http::Request;

namespace {

// Body bytes whose position is visible in their value.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  // The i / 251 term shifts the sequence so that it does not simply repeat every 26 bytes, and a
  // lost or swapped block shows up. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the
  // plain step of 7 would give 'p'.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

// A local model server (tests/support/model_server.py) running inside the embedded interpreter.
class HttpClientTest : public ::testing::Test {
 protected:
  // Each test gets its own server and empty root folder. The tests folder has to be on sys.path
  // before support.model_server can be imported.
  void SetUp() override {
    py::module_::import("sys").attr("path").attr("insert")(0, VANTREL_TESTS_DIR);
    root_ = py::module_::import("tempfile").attr("mkdtemp")().cast<std::string>();
    server_ = py::module_::import("support.model_server").attr("ModelServer")(root_).attr("start")();
    url_ = server_.attr("url").cast<std::string>();
  }
  void TearDown() override {
    // The server stops first, so that it is no longer serving from the folder when the folder is
    // deleted.
    server_.attr("stop")();
    py::module_::import("shutil").attr("rmtree")(root_);
  }
  // py::bytes hands the data over raw; a plain std::string would be converted to a Python str and
  // have to be valid UTF-8.
  void put(const std::string& name, const std::string& data) { server_.attr("put")(name, py::bytes(data)); }
  // The extra keyword arguments go on to set_mode as they are, for example stall=10 with the mode
  // "stall".
  void mode(const char* name, py::kwargs extra = {}) { server_.attr("set_mode")(name, **extra); }

  std::string root_;
  py::object server_;
  // Ends with a slash: the tests append file names directly, and the port extraction looks for a
  // slash after the port.
  std::string url_;
};

// Leaves all fields but the URL at their defaults, so tests change just the one they are about.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// Set from any thread once a transfer's body has begun to arrive.
class Began {
 public:
  void set() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      began_ = true;
    }
    // Notifying after the lock is released spares the woken thread from blocking on the mutex at
    // once.
    changed_.notify_all();
  }
  // False when it was not set within `limit` (a bound against a hang, not a timing).
  bool wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wake-ups and also a set() that came before the wait, which
    // would otherwise be missed.
    return changed_.wait_for(lock, limit, [&] { return began_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool began_ = false;
};

}  // namespace

TEST(HttpHeaderParsing, LowerCasesNamesTrimsValuesAndRestartsOnStatusLine) {
  Headers headers;
  EXPECT_EQ(vt::http::parse_header_line("HTTP/1.1 301 Moved\r\n", headers), 301);
  vt::http::parse_header_line("Location: /x\r\n", headers);
  EXPECT_EQ(vt::http::parse_header_line("HTTP/1.0 200 OK\r\n", headers), 200);
  // The second status line has dropped Location from the redirect, so headers of an earlier reply
  // never mix with those of the final one.
  EXPECT_TRUE(headers.empty());
  vt::http::parse_header_line("Content-Length:  12 \r\n", headers);
  vt::http::parse_header_line("X-Long: a\r\n", headers);
  // A line that starts with a blank continues the previous header: "a" and "b" are joined by one
  // space into "a b".
  vt::http::parse_header_line("\t b\r\n", headers);
  vt::http::parse_header_line("Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n", headers);
  EXPECT_EQ(vt::http::parse_header_line("\r\n", headers), std::nullopt);
  Headers expected{{"content-length", "12"}, {"x-long", "a b"},
                   {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  EXPECT_EQ(headers, expected);
}

TEST_F(HttpClientTest, GetReturnsBodyAndHeaders) {
  std::string data = pattern(100000);
  put("v16/a.dat", data);
  auto response = vt::http::perform(get(url_ + "v16/a.dat"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, data);
  EXPECT_EQ(response.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(response.header("last-modified").has_value());
  // Names are stored in lower case and looked up exactly, so callers have to ask in lower case.
  EXPECT_FALSE(response.header("Content-Length").has_value());
}

TEST_F(HttpClientTest, SinkGetsBlocksOfAtMost8192BytesAfterHeaders) {
  // 200001 is not a multiple of 8192, so the transfer cannot consist of full blocks alone and an
  // uneven rest has to arrive too.
  std::string data = pattern(200001);
  put("a.dat", data);
  std::string received;
  size_t largest = 0;
  long seen_status = 0;
  auto response = vt::http::perform(
      get(url_ + "a.dat"),
      [&](std::string_view block) {
        // Still 0 if a block came before the headers callback, so this checks the order on every
        // block.
        EXPECT_EQ(seen_status, 200);
        largest = std::max(largest, block.size());
        received.append(block);
      },
      true, [&](long status, const Headers&) { seen_status = status; });
  // With a sink the data goes there alone and is not also collected in the response.
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(received, data);
  EXPECT_LE(largest, 8192u);
}

TEST_F(HttpClientTest, HeadSendsNoBodyAndCallsHeadersSink) {
  put("a.dat", pattern(5000));
  Request r = get(url_ + "a.dat");
  r.method = "HEAD";
  bool announced = false;
  auto response = vt::http::perform(r, {}, true, [&](long, const Headers&) { announced = true; });
  EXPECT_TRUE(announced);
  EXPECT_EQ(response.status, 200);
  // The length describes the file a GET would return; with HEAD no body follows, and that must not
  // count as a broken transfer.
  EXPECT_EQ(response.header("content-length"), "5000");
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, ErrorStatusRaisesUnlessAsked) {
  try {
    vt::http::perform(get(url_ + "missing.dat"));
    FAIL() << "expected an error";
  } catch (const vt::http::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "HTTP error 404 Not Found");
    EXPECT_EQ(e.reason(), "Not Found");
    EXPECT_TRUE(e.request_sent());
    // The message must not give away the server's address.
    EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos);
  }
  // With false as the third argument an error status is returned as an ordinary response instead
  // of being thrown.
  auto response = vt::http::perform(get(url_ + "missing.dat"), {}, false);
  EXPECT_EQ(response.status, 404);
}

TEST_F(HttpClientTest, BodyShorterThanContentLengthIsABrokenTransfer) {
  put("a.dat", pattern(50000));
  mode("cut");
  try {
    vt::http::perform(get(url_ + "a.dat"), [](std::string_view) {});
    FAIL() << "expected an error";
  } catch (const vt::http::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::OS);
    // The mode "cut" ends the body halfway, so 25000 of the 50000 announced bytes arrive. Data
    // already given to the sink does not turn this into a success.
    EXPECT_EQ(std::string(e.what()), "Transfer broken off: received 25000 bytes of 50000");
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionFailure) {
  mode("offline");
  try {
    vt::http::perform(get(url_ + "a.dat"));
    FAIL() << "expected an error";
  } catch (const vt::http::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::OS);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("Connection failed: ", 0), 0u) << e.what();
    EXPECT_EQ(e.reason(), "Connection refused");  // the system's text
    // No connection was made, so nothing was sent; the 404 and time-out tests expect true here.
    EXPECT_FALSE(e.request_sent());
  }
}

// The connection goes to the given place whatever the URL names; the URL's own host is never
// looked up, so a name that does not exist works.
TEST_F(HttpClientTest, ConnectToOverridesWhereTheUrlPoints) {
  put("v16/a.dat", "data");
  const std::string port = url_.substr(url_.rfind(':') + 1, url_.find('/', url_.rfind(':')) - url_.rfind(':') - 1);
  Request r = get("http://no-such-host.invalid:1/v16/a.dat");
  r.connect_to = "127.0.0.1:" + port;
  EXPECT_EQ(vt::http::perform(r).body, "data");
  // An IPv6 literal in the URL is overridden in the same way as a host name.
  r.url = "http://[2001:db8::1]/v16/a.dat";
  EXPECT_EQ(vt::http::perform(r).body, "data");
}

TEST_F(HttpClientTest, StalledTransferTimesOut) {
  put("a.dat", pattern(20000));
  py::dict extra;
  extra["stall"] = 10;
  mode("stall", py::kwargs(extra));
  Request r = get(url_ + "a.dat");
  // Well below the stall of 10, so the client's own limit ends the wait and not the server.
  r.read_timeout = 1;
  try {
    vt::http::perform(r, [](std::string_view) {});
    FAIL() << "expected a time-out";
  } catch (const vt::http::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::Timeout);
    EXPECT_EQ(std::string(e.what()), "Read timed out");
    EXPECT_TRUE(e.request_sent());  // the reply was late, not the request
  }
}

TEST_F(HttpClientTest, HeadersAreAnnouncedBeforeABodyThatNeverComes) {
  put("a.dat", "x");  // the stall sends half of the body: none of a one-byte file
  py::dict extra;
  extra["stall"] = 10;
  mode("stall", py::kwargs(extra));
  Request r = get(url_ + "a.dat");
  r.read_timeout = 1;
  long announced = 0;
  EXPECT_THROW(vt::http::perform(r, [](std::string_view) {}, true,
                                 [&](long status, const Headers&) { announced = status; }),
               vt::http::Error);
  // The callback ran before perform threw, so a caller knows the status even when the body never
  // arrives.
  EXPECT_EQ(announced, 200);
}

TEST_F(HttpClientTest, SlowButSteadyTransferOutlastsTheReadTimeout) {
  std::string data = pattern(60000);
  put("a.dat", data);
  py::dict extra;
  extra["rate"] = 25000;  // about 2.4 s in all, data every 50 ms
  mode("slow", py::kwargs(extra));
  Request r = get(url_ + "a.dat");
  // Shorter than the whole transfer but longer than the gaps between data: the limit applies to
  // silence, not to the total time.
  r.read_timeout = 1;
  EXPECT_EQ(vt::http::perform(r).body, data);
}

TEST_F(HttpClientTest, SinkExceptionAbortsAndPropagates) {
  put("a.dat", pattern(100000));
  // A sink stops a transfer by throwing, and its own exception has to reach the caller.
  EXPECT_THROW(vt::http::perform(get(url_ + "a.dat"),
                                 [](std::string_view) { throw std::logic_error("disk full"); }),
               std::logic_error);
}

TEST_F(HttpClientTest, WorksFromAThreadWithoutTheGil) {
  std::string data = pattern(30000);
  put("a.dat", data);
  std::string body;
  std::string url = url_ + "a.dat";
  {
    // The join blocks this thread; if it kept the GIL, the server's Python code could not run and
    // both sides would wait forever. The worker holds no GIL either, so perform has to work
    // without it.
    py::gil_scoped_release release;
    std::thread worker([&] { body = vt::http::perform(get(url)).body; });
    worker.join();
  }
  EXPECT_EQ(body, data);
}

TEST_F(HttpClientTest, InterruptEndsTheWaitWithKeyboardInterrupt) {
  put("a.dat", pattern(20000));
  py::dict extra;
  extra["stall"] = 30;
  mode("stall", py::kwargs(extra));
  // interrupt_main simulates Ctrl-C from a timer thread 0.3 s later, while the main thread is
  // waiting inside perform.
  py::module_::import("threading").attr("Timer")(0.3, py::module_::import("_thread").attr("interrupt_main"))
      .attr("start")();
  Request r = get(url_ + "a.dat");
  // Keeps a read time-out from ending the wait before the interrupt does.
  r.read_timeout = 0;
  auto started = std::chrono::steady_clock::now();
  try {
    vt::http::perform(r, [](std::string_view) {});
    FAIL() << "expected KeyboardInterrupt";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
  // The stall lasts 30, so finishing within 10 s shows that the interrupt ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpClientTest, CutEndsTheTransfersOfServingThreadsAlone) {
  put("a.dat", pattern(20000));
  py::dict extra;
  extra["stall"] = 30;
  mode("stall", py::kwargs(extra));
  const std::string url = url_ + "a.dat";
  // The threads write these strings without a lock, which is sound because this thread reads them
  // after both joins.
  std::vector<std::string> serving_failures;
  std::string other_failure;
  Began serving_began;
  bool began = false;
  {
    py::gil_scoped_release release;
    std::thread serving([&] {
      // Marks this thread, for as long as the object lives, as one whose transfers the cut applies
      // to; the other thread has no such object.
      const vt::ExitStopsThisThread stopped_at_exit;
      for (int i = 0; i < 2; ++i) {  // one in progress at the cut, one begun after it
        try {
          vt::http::perform(get(url), [&](std::string_view) { serving_began.set(); });
        } catch (const vt::http::Error& e) {
          serving_failures.push_back(e.what());
        }
      }
    });
    std::thread other([&] {
      Request r = get(url);
      // Lets the unmarked transfer end by its own time-out, whose message proves that the cut did
      // not touch it.
      r.read_timeout = 2;
      try {
        vt::http::perform(r, [](std::string_view) {});
      } catch (const vt::http::Error& e) {
        other_failure = e.what();
      }
    });
    // The serving thread's download is under way (the stalled file's first half has arrived).
    began = serving_began.wait(60s);
    vt::http::cut_serving_transfers(true);
    serving.join();
    other.join();
    // Reset after the joins: the second download of the serving thread must still find the cut in
    // force, and later transfers must not.
    vt::http::cut_serving_transfers(false);
  }
  // Checked after the joins because ASSERT returns from the test, and destroying a thread that is
  // not yet joined ends the process.
  ASSERT_TRUE(began) << "the serving thread's download never began";
  const std::string cut = "Transfer cancelled: the server is stopping";
  EXPECT_EQ(serving_failures, (std::vector<std::string>{cut, cut}));
  EXPECT_EQ(other_failure, "Read timed out");
  put("b.dat", "data");
  mode("normal");
  std::string body;
  {
    py::gil_scoped_release release;
    std::thread serving([&] {
      const vt::ExitStopsThisThread stopped_at_exit;
      // A marked thread can download again once the cut is lifted.
      body = vt::http::perform(get(url_ + "b.dat")).body;
    });
    serving.join();
  }
  EXPECT_EQ(body, "data");
}

TEST(HttpEcho, MethodsBodiesHeadersAndRedirects) {
  py::dict scope;
  // Port 0 lets the system pick a free port, which the script then puts into url. The echo reply
  // lists method, X-Key, Content-Type and body, so one string shows what the server received.
  py::exec(R"(
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Echo(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def _echo(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        reply = f"{self.command} {self.headers.get('X-Key')} {self.headers.get('Content-Type')} ".encode() + body
        self.send_response(201)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_POST = do_PUT = do_DELETE = _echo
    def do_GET(self):
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/echo")
            self.send_header("X-Hop", "first")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self._echo()

server = ThreadingHTTPServer(("127.0.0.1", 0), Echo)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/echo"
)", scope);
  std::string url = scope["url"].cast<std::string>();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    Request r;
    r.method = method;
    r.url = url;
    r.headers = {{"X-Key", "k1"}, {"Content-Type", "application/json"}};
    r.body = std::string("{\"a\": 1}");
    // The server's thread needs the GIL to reply, so perform has to give it up while this thread
    // waits.
    auto response = vt::http::perform(r);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, std::string(method) + " k1 application/json {\"a\": 1}");
  }

  Request moved;
  moved.url = url.substr(0, url.rfind('/')) + "/moved";
  auto followed = vt::http::perform(moved);
  EXPECT_EQ(followed.status, 201);
  // The path /echo after the redirect sees no X-Key and no Content-Type, which Python prints as
  // None, and the empty body leaves the trailing space.
  EXPECT_EQ(followed.body, "GET None None ");
  // X-Hop was sent with the 302 alone, so the headers of the hop are not carried into the final
  // response.
  EXPECT_FALSE(followed.header("x-hop").has_value());
  moved.redirects = vt::http::Redirects::none;
  auto not_followed = vt::http::perform(moved, {}, false);
  EXPECT_EQ(not_followed.status, 302);
  // The header comes back as the server sent it, a relative path that is not resolved against the
  // URL.
  EXPECT_EQ(not_followed.header("location"), "/echo");
  scope["server"].attr("shutdown")();
}
