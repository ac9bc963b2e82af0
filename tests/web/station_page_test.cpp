// The station's page server as a hostile or careless client meets it: the
// controls' token, requests too big or too many, paths that are not the
// page's, a browser that stops reading, and the event stream itself.

#include "web/station_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "web/embedded_files.h"

namespace quillon::web {
namespace {

using namespace std::chrono_literals;

// Thirty-two lowercase hex digits, the shape NewToken returns. It is fixed so that the tests can
// write near misses of it by hand, such as its first sixteen digits or a wrong last digit.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A client that writes exactly what it is given, unlike any library.
class RawClient {
  public:
    // Connects to the loopback address and keeps the outcome for Connected instead of failing
    // here. The connect can succeed before the server takes the connection up, because the kernel
    // finishes the handshake for a listening socket.
    explicit RawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // The object owns its descriptor; a copy would close the same number twice, perhaps after
    // another socket had been given it.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    void Send(const std::string& text) const {
        std::size_t sent = 0;
        while (sent < text.size()) {
            // send may take only part of the text, hence the loop. Without MSG_NOSIGNAL, writing
            // to a connection the server has closed would raise SIGPIPE and end the whole test
            // process.
            const ssize_t n = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;  // the server may close early on a request it refuses
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // What arrives until the server closes, `until` shows up, or the time
    // is up.
    std::string Read(std::chrono::milliseconds limit = 5000ms, const std::string& until = "") {
        // With an empty `until`, only the server's close or the time limit ends the wait, so a
        // caller that gets its answer well within the limit has also seen the server close.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline &&
               (until.empty() || m_read.find(until) == std::string::npos)) {
            pollfd entry{m_fd, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
            // arrives; a call can overrun its limit by about one slice.
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Either way
            // what came before is kept and returned.
            if (n <= 0) {
                break;
            }
            m_read.append(buffer, static_cast<std::size_t>(n));
        }
        // Returns everything since the connection was opened, not just what this call added. An
        // `until` split over two receives is therefore still found, and one that came earlier ends
        // a later call at once.
        return m_read;
    }

  private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_read;
};

// With no line end in the answer, find gives npos and the whole text comes back; an empty answer
// gives an empty status, so the comparison in the test fails instead of throwing.
std::string Status(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string Body(const std::string& answer) {
    const std::size_t at = answer.find("\r\n\r\n");
    // The check for npos comes first because npos + 4 wraps round to 3, and an answer without a
    // blank line would yield its text from the fourth character on.
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

class StationPageTest : public ::testing::Test {
  protected:
    // Can be called again in a test to replace the page SetUp started: the assignment destroys the
    // old page before the new one starts. The ASSERT leaves only this method, not the test that
    // called it.
    void Start(const ServerLimits& limits = {}) {
        StationPageOptions options;
        options.token = kToken;
        options.limits = limits;
        options.keepAlive = std::chrono::milliseconds(300);
        m_page = std::make_unique<StationPage>(options);
        std::string error;
        ASSERT_TRUE(m_page->Start(&error)) << error;
    }
    void SetUp() override { Start(); }

    // Uses a new connection for each request and adds the blank line that ends the head. It adds
    // no Content-Length, so a test can state a length, or leave it out, as it likes.
    std::string Request(const std::string& head, const std::string& body = "") {
        RawClient client(m_page->Port());
        EXPECT_TRUE(client.Connected());
        client.Send(head + "\r\n\r\n" + body);
        return client.Read();
    }
    std::string Get(const std::string& path, const std::string& host = "127.0.0.1") {
        return Request("GET " + path + " HTTP/1.1\r\nHost: " + host);
    }
    // The extra headers go straight after the zero length, so each must begin with its own line
    // break, as in "\r\nCookie: a=b", and must not end with one.
    std::string Post(const std::string& path, const std::string& headers) {
        return Request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0" +
                       headers);
    }

    // Outlives the clients a test declares as locals: they close their sockets at the end of the
    // test body, before the fixture and this page are destroyed.
    std::unique_ptr<StationPage> m_page;
};

TEST_F(StationPageTest, TheControlsNeedTheTokenAndAddUpAsCtrlCDoes) {
    struct Case {
        const char* why;
        std::string headers;
    };
    // The prefix and the token with a digit added both share all the digits there are to compare,
    // so they pass only if the length counts too. The last case has the right token and is refused
    // for its Origin alone.
    const Case refused[] = {
        {"no token", ""},
        {"an empty token", "\r\nX-Quillon-Token: "},
        {"the last digit wrong", "\r\nX-Quillon-Token: 0123456789abcdef0123456789abcdee"},
        {"a prefix", "\r\nX-Quillon-Token: 0123456789abcdef"},
        {"the token and more", std::string("\r\nX-Quillon-Token: ") + kToken + "0"},
        {"as a cookie", std::string("\r\nCookie: X-Quillon-Token=") + kToken},
        {"from another site",
         std::string("\r\nX-Quillon-Token: ") + kToken + "\r\nOrigin: http://evil.example"},
    };
    for (const Case& c : refused) {
        for (const char* path : {"/control/finish", "/control/stop"}) {
            EXPECT_EQ(Status(Post(path, c.headers)), "HTTP/1.1 403 Forbidden") << c.why;
        }
    }
    // Fourteen refused posts, seven cases on two paths, have left the count at zero: a refusal
    // must come before the control has any effect.
    EXPECT_EQ(m_page->StopRequests(), 0u);

    const std::string token = std::string("\r\nX-Quillon-Token: ") + kToken;
    EXPECT_EQ(Status(Post("/control/finish", token)), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_page->StopRequests(), 1u);
    // This Origin names the same host as the Host header Post sends, unlike the foreign one
    // refused above.
    EXPECT_EQ(Status(Post("/control/stop", token + "\r\nOrigin: http://127.0.0.1")),
              "HTTP/1.1 200 OK");
    // Finish added one and stop adds two, so the count goes 0, 1, 3.
    EXPECT_EQ(m_page->StopRequests(), 3u);
    // Only a POST acts: a link or an image cannot press a control.
    EXPECT_EQ(Status(Get("/control/stop")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(m_page->StopRequests(), 3u);
}

TEST(TokenEquals, TellsEqualFromEveryKindOfDifferent) {
    EXPECT_TRUE(TokenEquals(kToken, kToken));
    // These differ in length, in the first digit, in the case of the last one, and by one digit
    // too many, so a comparison that stops early or ignores case is caught.
    for (const char* given :
         {"", "0", "1123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdeF",
          "0123456789abcdef0123456789abcdef0"}) {
        EXPECT_FALSE(TokenEquals(given, kToken)) << given;
    }
    // No token set is no token that matches.
    EXPECT_FALSE(TokenEquals("", ""));
}

// Each hex digit holds 4 bits, so 32 digits make 128. Two random tokens of that size being equal
// is too unlikely to matter.
TEST(NewToken, Is128RandomBitsInHex) {
    const std::string a = NewToken();
    const std::string b = NewToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(ParseListenAddress, TakesWhatAnOperatorWritesAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        int port;
    };
    // A bare port means the loopback address, and port 0 is accepted. 65536 is one past the
    // largest port. An IPv6 address needs brackets, since in "::1:8080" nothing tells the address
    // from the port.
    const Case cases[] = {
        {"8080", "127.0.0.1", 8080},
        {"0", "127.0.0.1", 0},
        {"0.0.0.0:8080", "0.0.0.0", 8080},
        {"station-3:80", "station-3", 80},
        {"[::1]:8080", "::1", 8080},
        {"[::]:0", "::", 0},
        {"", nullptr, 0},
        {"65536", nullptr, 0},
        {"-1", nullptr, 0},
        {"80x", nullptr, 0},
        {":8080", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"::1:8080", nullptr, 0},
        {"[::1]8080", nullptr, 0},
        {"[]:80", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string address;
        // Starts at a value no case expects, so that the cases with port 0 pass only if the parser
        // really wrote the zero.
        int port = -1;
        std::string error;
        const bool parsed = ParseListenAddress(c.text, address, port, &error);
        EXPECT_EQ(parsed, c.address != nullptr) << c.text;
        if (parsed && c.address != nullptr) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(PageCarriesToken, OnlyForThisMachineUnderALoopbackName) {
    struct Case {
        const char* peer;
        const char* host;
        bool carries;
    };
    // Both halves must hold: the peer is loopback, also in its IPv4-mapped form, and the Host
    // names loopback, with or without a port. "127.0.0.1.evil.example" shows that a matching
    // beginning of the name is not enough.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.1", "localhost:8080", true},
        {"::1", "[::1]:8080", true},
        {"::ffff:127.0.0.1", "localhost", true},
        {"127.0.0.5", "127.0.0.1:80", true},
        {"10.0.0.5", "127.0.0.1:8080", false},
        {"192.168.1.20", "station-3:8080", false},
        {"::ffff:10.1.2.3", "localhost:8080", false},
        {"fe80::1", "[::1]:8080", false},
        // A site whose name was made to point at 127.0.0.1 (rebinding).
        {"127.0.0.1", "evil.example:8080", false},
        {"127.0.0.1", "127.0.0.1.evil.example", false},
        {"127.0.0.1", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PageCarriesToken(c.peer, c.host), c.carries) << c.peer << " " << c.host;
    }
}

TEST_F(StationPageTest, ThePageCarriesTheTokenOnlyWhenAskedForUnderALoopbackName) {
    const std::string local = Get("/");
    EXPECT_EQ(Status(local), "HTTP/1.1 200 OK");
    EXPECT_NE(Body(local).find(std::string("content=\"") + kToken + "\""), std::string::npos);
    // The connection still comes from loopback; only the Host differs from the request above. The
    // page is served all the same, but with its token left empty.
    const std::string rebound = Get("/", "evil.example");
    EXPECT_EQ(Status(rebound), "HTTP/1.1 200 OK");
    EXPECT_EQ(rebound.find(kToken), std::string::npos);
    EXPECT_NE(Body(rebound).find("content=\"\""), std::string::npos);
}

TEST_F(StationPageTest, EveryAnswerCarriesTheSecurityHeaders) {
    // Covers the page, a script, a path that is not there and a control refused for want of a
    // token, so that error answers are held to the same headers as good ones.
    for (const std::string& answer :
         {Get("/"), Get("/station.js"), Get("/nothing"), Post("/control/stop", "")}) {
        EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
                  std::string::npos)
            << Status(answer);
        EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
        EXPECT_NE(answer.find("Cache-Control: no-store"), std::string::npos);
        EXPECT_EQ(answer.find("unsafe-inline"), std::string::npos);
    }
}

TEST_F(StationPageTest, ServesItsOwnFilesFromMemoryAndNothingElse) {
    const EmbeddedFile* script = FindEmbedded("station.js");
    ASSERT_NE(script, nullptr);
    const std::string served = Get("/station.js");
    // Compared with the embedded bytes themselves, so any change made to the file on its way out
    // shows.
    EXPECT_EQ(Body(served), script->Bytes());
    EXPECT_NE(served.find("Content-Type: text/javascript"), std::string::npos);

    // A file beside the process, and the page's own sources, are not there
    // to be had by any path.
    { std::ofstream("leak.txt") << "secret"; }
    // RawClient sends these paths as written. A client library might resolve the ".." parts first,
    // and the server would then never see them.
    for (const char* path :
         {"/leak.txt", "/./leak.txt", "/../leak.txt", "/%2e%2e/leak.txt", "/station.js/../leak.txt",
          "/web/page/station.js", "/page/station.js", "/station.html", "/etc/passwd",
          "/..%2f..%2fetc%2fpasswd", "/station.js?../leak.txt=1", "/favicon.ico"}) {
        const std::string answer = Get(path);
        if (std::string(path).starts_with("/station.js?")) {
            EXPECT_EQ(Body(answer), script->Bytes()) << path;  // a query is no path
            continue;
        }
        EXPECT_EQ(Status(answer), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
    }
    (void)std::remove("leak.txt");
}

TEST_F(StationPageTest, RefusesRequestsTooBig) {
    const std::string token = std::string("\r\nX-Quillon-Token: ") + kToken;
    // A body past the bound: refused, and the control not pressed.
    const std::string big(std::size_t{100} * 1024, 'x');
    // The token is right, so only the size can be the reason for the refusal. The stated length is
    // true: 100 * 1024 = 102400 bytes.
    const std::string answer = Request("POST /control/stop HTTP/1.1\r\nHost: 127.0.0.1" + token +
                                           "\r\nContent-Length: " + std::to_string(big.size()),
                                       big);
    EXPECT_EQ(Status(answer), "HTTP/1.1 413 Payload Too Large");
    // One header line too long, and too many short ones.
    const std::string longLine = Get("/\r\nX-Long: " + std::string(20000, 'a'));
    EXPECT_EQ(Status(longLine), "HTTP/1.1 400 Bad Request");
    std::string many;
    // Each line is at most 50 bytes with its line break, so none is long by itself; together they
    // come to about 99 kB.
    for (int i = 0; i < 2000; ++i) {
        many += "\r\nX-" + std::to_string(i) + ": " + std::string(40, 'b');
    }
    EXPECT_EQ(Status(Request("POST /control/stop HTTP/1.1\r\nHost: 127.0.0.1" + token + many +
                             "\r\nContent-Length: 0")),
              "HTTP/1.1 400 Bad Request");
    // A body of no stated length is not waited for.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Status(Request("POST /control/stop HTTP/1.1\r\nHost: 127.0.0.1" + token)),
              "HTTP/1.1 411 Length Required");
    // Request returns when the server closes or after 5 s, so less than 2 s means the server
    // answered and closed without waiting for a body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // All three posts to the stop control above carried the right token, so a zero here shows that
    // none got as far as the control.
    EXPECT_EQ(m_page->StopRequests(), 0u);
}

TEST_F(StationPageTest, AClientThatSendsItsRequestTooSlowlyIsCutOff) {
    ServerLimits limits;
    limits.readDeadline = std::chrono::milliseconds(400);
    Start(limits);
    RawClient client(m_page->Port());
    const auto start = std::chrono::steady_clock::now();
    // The blank line that would end the head is never sent, so only the 400 ms deadline can bring
    // an answer.
    client.Send("GET / HTTP/1.1\r\n");
    std::string answer;
    // A header line every 100 ms: each read is quick, the whole is not.
    for (int i = 0; i < 40 && answer.empty(); ++i) {
        client.Send("X-Slow-" + std::to_string(i) + ": 1\r\n");
        // Returns early once the server has closed, which ends the loop. Without a cut-off the 40
        // rounds would take about 4 s and fail the 3 s bound below.
        answer = client.Read(100ms);
    }
    EXPECT_EQ(Status(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(StationPageTest, ConnectionsPastThePoolAndQueueAreRefusedAtOnce) {
    ServerLimits limits;
    limits.threads = 1;
    limits.queue = 1;
    Start(limits);
    RawClient stream(m_page->Port());  // holds the one thread
    stream.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Seeing the stream's first output proves that the one thread is busy with it. Connecting the
    // next client earlier could let that one take the thread instead of the queue's place.
    ASSERT_NE(stream.Read(2s, "retry:").find("retry:"), std::string::npos);
    RawClient waiting(m_page->Port());  // waits in the queue
    // The queue's one place must be taken before the next one comes.
    std::this_thread::sleep_for(200ms);
    // Sends nothing, so the 503 answers the connection itself, not a request. The two clients
    // before it must stay open until then to hold their places.
    RawClient refused(m_page->Port());
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = refused.Read(3s);
    EXPECT_EQ(Status(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(m_page->Hub().LastId(), 0u);
    EXPECT_GE(m_page->Streams(), 1u);
}

// The event stream as a browser reads it: ids, a late start, a reconnect
// with Last-Event-ID, and the end.
TEST_F(StationPageTest, StreamsTheStationsLinesWithIdsAndResumesAfterLastEventId) {
    m_page->Publish(R"({"schema":1,"event":"station","t":0})");
    m_page->Publish(
        R"({"schema":1,"event":"found","t":0.1,"device":{"link":"udp:a","path":null,"serial":null}})");
    RawClient first(m_page->Port());
    // Offers compression on purpose, as browsers do, so that the check below means something.
    first.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n\r\n");
    const std::string opened = first.Read(2s, "\"found\"");
    // Uncompressed, so that each event goes out as it comes.
    EXPECT_NE(opened.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    const std::size_t idAt = opened.find("id: ");
    ASSERT_NE(idAt, std::string::npos);
    EXPECT_NE(opened.find("data: {\"schema\":1,\"event\":\"station\",\"t\":0}\n\n"),
              std::string::npos);
    // The second event's id, as the browser keeps it.
    const std::size_t secondId = opened.find("id: ", idAt + 4);
    // Takes the text between "id: " and the line's end. For "id: 0a0b0c.2" with secondId 0 the
    // newline is at 12, and 12 - 0 - 4 = 8 characters give "0a0b0c.2". The part after the last dot
    // is the event's number.
    const std::string lastId =
        opened.substr(secondId + 4, opened.find('\n', secondId) - secondId - 4);
    ASSERT_EQ(lastId.substr(lastId.rfind('.') + 1), "2");

    m_page->Publish(
        R"({"schema":1,"event":"started","t":0.2,"device":{"link":"udp:a","path":null,"serial":null}})");
    RawClient resumed(m_page->Port());
    resumed.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: " + lastId +
                 "\r\n\r\n");
    const std::string more = resumed.Read(2s, "\"started\"");
    // Events go out in order and the read stopped at "started", so a repeated "found" would
    // already be in this text.
    EXPECT_EQ(more.find("\"found\""), std::string::npos);
    EXPECT_EQ(more.find("event: reset"), std::string::npos);
    EXPECT_NE(more.find("\"started\""), std::string::npos);

    // An id of another run: the page is told to start over, and gets all.
    RawClient stranger(m_page->Port());
    // The number 2 exists in this run as well; only the part before the dot is foreign, so the
    // number alone must not be enough to resume.
    stranger.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: 0a0b0c.2\r\n\r\n");
    const std::string over = stranger.Read(2s, "\"started\"");
    EXPECT_NE(over.find("event: reset"), std::string::npos);
    EXPECT_NE(over.find("\"found\""), std::string::npos);

    m_page->Finish(2s);
    EXPECT_NE(first.Read(2s, "event: end").find("event: end"), std::string::npos);
    // The three clients are still open at this end, so the count reaches zero because the server
    // ended the streams, not because the browsers left.
    EXPECT_EQ(m_page->Streams(), 0u);
}

// The station never waits on a browser: one that stops reading is dropped
// at the write time-out while the station goes on publishing.
TEST_F(StationPageTest, ABrowserThatStopsReadingIsDroppedAndNeverSlowsTheStation) {
    ServerLimits limits;
    limits.writeTimeout = std::chrono::seconds(5);
    Start(limits);
    const std::string padding(2000, 'p');
    const std::string line = R"({"schema":1,"event":"log","t":0,"line":")" + padding + "\"}";
    constexpr int kLines = 8000;  // 16 MB: more than the sockets' buffers hold
    // What publishing costs with no browser at all, on this machine now.
    EventHub alone;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        alone.Publish(line);
    }
    const auto unhindered = std::chrono::steady_clock::now() - start;

    RawClient stalled(m_page->Port());
    stalled.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // After this the client stays connected but never receives again, so the socket buffers fill
    // up and the server's writes to it stop making progress.
    ASSERT_NE(stalled.Read(2s, "retry:").find("retry:"), std::string::npos);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        m_page->Publish(line);
    }
    // A publish that waited on the stalled write would take the write
    // time-out at least.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * unhindered + 2s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The drop comes only after the write time-out, so the count is polled, for up to 20 s. The
    // client is still open here, so it is the server that lets go.
    while (m_page->Streams() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(m_page->Streams(), 0u);
}

}  // namespace
}  // namespace quillon::web
