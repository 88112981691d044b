// The service's parts that need neither a database nor a network: masking,
// connection-error hints, bundle file names, the tar writer, the router, the
// middleware and the connection watcher.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/connection_watch.h"
#include "api/handlers/redact.h"
#include "api/handlers/support_bundle.h"
#include "api/http.h"
#include "api/middleware/logging.h"
#include "api/middleware/recovery.h"
#include "api/routes.h"
#include "api/testing.h"
#include "core/json.h"

namespace tavrin::api {
namespace {

using testing::Attr;
using testing::CapturedLog;

// Each input must come back unchanged with the hint appended. The order of the hints matters: the
// second row mentions both a missing database and a failed password, and must get the database
// hint. An empty hint means the text is returned as it was.
TEST(FriendlyConnectError, FirstMatchingHintWins) {
  struct Case {
    std::string in, hint;
  };
  const Case cases[] = {
      {"FATAL: database \"shop\" does not exist (SQLSTATE 3D000)", " — create the database first: CREATE DATABASE <name>;"},
      {"database \"x\" does not exist; password authentication failed", " — create the database first: CREATE DATABASE <name>;"},
      {"no pg_hba.conf entry for host", " — add ?sslmode=require to the DSN"},
      {"FATAL: password authentication failed for user \"u\"", " — check the username and password"},
      {"Access denied for user 'u'@'h' (using password: YES)", " — check the username and password"},
      {"dial tcp 127.0.0.1:1: connect: connection refused", " — check that the host and port are correct and the server is running"},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", " — check that the host and port are correct and the server is running"},
      {"dial tcp: lookup nohost: no such host", " — check the hostname"},
      {"could not translate host name \"nohost\" to address", " — check the hostname"},
      {"read tcp: i/o timeout", " — connection timed out, check firewall rules or network connectivity"},
      // The MariaDB client's wording, as the MySQL adapter reports it.
      {"Error 1049 (42000): Unknown database 'shop'", " — create the database first: CREATE DATABASE <name>;"},
      {"Error 1045 (28000): Access denied for user 'u'@'localhost' (using password: YES)",
       " — check the username and password"},
      {"Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115): Connection refused",
       " — check that the host and port are correct and the server is running"},
      {"Error 2005 (HY000): Unknown server host 'nohost' (-2)", " — check the hostname"},
      {"Error 2002 (HY000): Can't connect to server on '10.1.2.3' (110): Connection timed out",
       " — connection timed out, check firewall rules or network connectivity"},
      {"context deadline exceeded", " — connection timed out, check firewall rules or network connectivity"},
      // "does not exist" without "database" or "3D000" gets no first hint.
      {"relation \"t\" does not exist", ""},
      {"something else", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(friendlyConnectError(c.in), c.in + c.hint);
  }
}

// A valid code point that is not allowed becomes one underscore however many bytes it has, while
// invalid bytes give one underscore each: the three bytes of E2 82 AC make "_", the two of C0 AF
// make "__".
TEST(SanitizeFilename, KeepsOnlyPortableCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"prod db/\xC3\xBC", "prod_db__"},  // blank, slash and one two-byte letter
      {"a-b_C9", "a-b_C9"},
      {"\xE2\x82\xAC", "_"},              // one three-byte code point
      {"\xF0\x9F\x98\x80x", "_x"},        // one four-byte code point
      {"a\xFF\xFE" "b", "a__b"},          // each invalid byte
      {"\xC3", "_"},                      // a truncated sequence
      {"\xC0\xAF", "__"},                 // an overlong encoding is invalid
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeFilename(c.in), c.want);
  }
  // The name carries the civil date and time as given, 09:30:15 becoming 093015; the trailing 3600
  // must not shift the hour.
  EXPECT_EQ(bundleFileName("prod db", Timestamp::FromCivil({2026, 3, 14, 9, 30, 15, 0, 3600})),
            "tavrin-support-prod_db-20260314-093015.tar.gz");
}

// Reads a gzip-compressed tar from memory: entry name -> (content, mode).
std::map<std::string, std::pair<std::string, int>> readTarGz(const std::string& bytes) {
  std::map<std::string, std::pair<std::string, int>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a map.
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The size from the entry's header sets the buffer, so the content is read in one call; an
    // empty entry needs no read.
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!content.empty()) archive_read_data(a, content.data(), content.size());
    // Keyed by path: of two entries with the same name the later one would win, and the caller's
    // count of entries would come out too low.
    out[archive_entry_pathname(e)] = {content, static_cast<int>(archive_entry_perm(e))};
  }
  archive_read_free(a);
  return out;
}

// Writes two entries through the callback and reads them back with libarchive, so the check does
// not depend on the writer's own idea of the format.
TEST(TarGzWriter, WritesReadableArchive) {
  std::string bytes;
  {
    // The callback receives compressed output in chunks of any size and returns true to go on.
    TarGzWriter tw([&](std::string_view chunk) {
      bytes.append(chunk);
      return true;
    });
    ASSERT_TRUE(tw.Open());
    ASSERT_TRUE(tw.Add("a.json", "{\n  \"x\": 1\n}", Now()));
    ASSERT_TRUE(tw.Add("empty.json", "", Now()));
    // Must come before the bytes are examined, since output may be held back until the archive is
    // closed.
    ASSERT_TRUE(tw.Close());
  }
  // Fatal, because the next line indexes into the bytes.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);  // gzip magic
  auto entries = readTarGz(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["a.json"].first, "{\n  \"x\": 1\n}");
  EXPECT_EQ(entries["a.json"].second, 0644);
  EXPECT_EQ(entries["empty.json"].first, "");
}

// A receiver that has gone away must leave the writer failed for good: Close reports it and ok()
// stays false.
TEST(TarGzWriter, GoneReceiverFailsLaterWrites) {
  int calls = 0;
  // Refuses from the first call on: calls becomes 1, and 1 < 1 is false. Open must succeed all the
  // same, as asserted below.
  TarGzWriter tw([&](std::string_view) { return ++calls < 1; });
  ASSERT_TRUE(tw.Open());
  std::string big(1 << 20, 'x');  // enough to force output through the callback
  (void)tw.Add("big", big, Now());
  // The result of Add is ignored above because buffering decides whether the refusal shows there;
  // by Close it has to.
  EXPECT_FALSE(tw.Close());
  EXPECT_FALSE(tw.ok());
}

// Routes report through `seen`, so a row can tell which handler ran and with which parameter, and
// an empty `seen` shows that none did.
TEST(Router, MatchesParametersAnd404And405) {
  Router r;
  std::string seen;
  r.Handle("GET", "/api/v1/projects", [&](Request&, Response&) { seen = "list"; });
  r.Handle("POST", "/api/v1/projects", [&](Request&, Response&) { seen = "create"; });
  r.Handle("GET", "/api/v1/projects/{id}", [&](Request& q, Response&) { seen = "get " + q.Param("id"); });
  r.Handle("GET", "/api/v1/migrations/{id}/stats", [&](Request& q, Response&) { seen = "stats " + q.Param("id"); });

  struct Case {
    std::string method, path, seen;
    int status;
    std::string allow;
  };
  // HEAD is registered nowhere but is served by the GET route and listed in Allow wherever GET is.
  // A path known under another method gives 405 with its methods in alphabetical order; a path
  // that fits no pattern gives 404.
  const Case cases[] = {
      {"GET", "/api/v1/projects", "list", 200, ""},
      {"HEAD", "/api/v1/projects", "list", 200, ""},
      {"POST", "/api/v1/projects", "create", 200, ""},
      {"GET", "/api/v1/projects/abc", "get abc", 200, ""},
      {"GET", "/api/v1/migrations/m1/stats", "stats m1", 200, ""},
      {"PUT", "/api/v1/projects", "", 405, "GET, HEAD, POST"},
      {"DELETE", "/api/v1/projects/abc", "", 405, "GET, HEAD"},
      {"GET", "/api/v1/projects/", "", 404, ""},  // {id} needs a non-empty segment
      {"GET", "/api/v1/projects/abc/unknown", "", 404, ""},
      {"GET", "/api/v1/migrations//stats", "", 404, ""},
      {"GET", "/nothing", "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Cleared for each row, or a request that reaches no handler would show the previous row's
    // text.
    seen.clear();
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Middleware, LogsEveryRequestWithItsStatus) {
  CapturedLog log;
  struct Case {
    std::string path;
    Handler handler;
    int status;
  };
  const Case cases[] = {
      {"/none", [](Request&, Response&) {}, 200},
      {"/empty", [](Request&, Response& res) { writeEmpty(res, 204); }, 204},
      {"/json", [](Request&, Response& res) { writeError(res, ErrorKind::kConflict, "busy"); }, 409},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    Response res;
    Logging(log.logger, Recovery(log.logger, c.handler))(req, res);
    EXPECT_EQ(res.status, c.status);
  }
  auto records = log.Records("http.request");
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Attr(records[i], "method"), "GET");
    EXPECT_EQ(Attr(records[i], "path"), cases[i].path);
    EXPECT_EQ(Attr(records[i], "status"), std::to_string(cases[i].status));
    EXPECT_NE(Attr(records[i], "duration_ms"), "");
    ASSERT_EQ(records[i].attrs.size(), 4u);
    EXPECT_EQ(records[i].attrs[0].key, "method");
    EXPECT_EQ(records[i].attrs[3].key, "duration_ms");
  }
  EXPECT_TRUE(log.Records("http.panic").empty());
}

// Covers both ways to describe a failure: a std::exception gives its what(), and a thrown int
// falls through to the fixed text.
TEST(Middleware, RecoveryAnswers500AndLogsOnePanic) {
  CapturedLog log;
  const Handler failing[] = {
      [](Request&, Response& res) {
        // Set before the throw to show that Recovery replaces the handler's headers; the content
        // type expected below is plain text.
        res.SetHeader("Content-Type", "application/json");
        throw std::runtime_error("boom");
      },
      [](Request&, Response&) { throw 42; },
  };
  for (const auto& h : failing) {
    Request req;
    req.method = "POST";
    req.path = "/x";
    Response res;
    Logging(log.logger, Recovery(log.logger, h))(req, res);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "internal server error\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
  auto panics = log.Records("http.panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(Attr(panics[0], "error"), "boom");
  EXPECT_EQ(Attr(panics[1], "error"), "unknown exception");
  EXPECT_NE(Attr(panics[0], "stack"), "");
  auto requests = log.Records("http.request");
  ASSERT_EQ(requests.size(), 2u);
  // Recovery has already turned the exception into a 500 when Logging reads the status.
  EXPECT_EQ(Attr(requests[0], "status"), "500");
}

// Follows the record through a streamed answer. Logging wraps the stream in a function that shares
// ownership of the record, so the record is written when the response holding that function is
// destroyed, not when the handler returns.
TEST(Middleware, StreamIsLoggedWhenItEnds) {
  CapturedLog log;
  Handler h = Logging(log.logger, Recovery(log.logger, [](Request&, Response& res) {
                        res.stream = [](const StreamWriter& w) {
                          w("part");
                          throw std::runtime_error("stream broke");
                          // Never reached, but it gives the lambda its return type; without it the
                          // type would be void and would not fit the stream.
                          return StreamResult::kDone;
                        };
                      }));
  Request req;
  req.method = "GET";
  req.path = "/stream";
  {
    Response res;
    h(req, res);
    // The handler has returned, yet the stream in res still holds the record.
    EXPECT_TRUE(log.Records("http.request").empty());  // not yet: the body is still to come
    std::string got;
    // Recovery catches the exception inside the stream and returns kPanicked, which Logging,
    // wrapped around it, sees and notes as status 500. What was sent before the throw stays sent.
    EXPECT_EQ(res.stream([&](std::string_view c) {
      got.append(c);
      return true;
    }),
              StreamResult::kPanicked);
    EXPECT_EQ(got, "part");
  }
  // Read after the block, because destroying res released the last owner of the record.
  auto requests = log.Records("http.request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Attr(requests[0], "status"), "500");
  EXPECT_EQ(log.Records("http.panic").size(), 1u);
}

// ordered_json keeps the order of insertion, so "b" has to stay before "a"; a plain nlohmann::json
// would sort the keys.
TEST(WriteJSON, EscapesHtmlCharactersAndEndsWithNewline) {
  Response res;
  nlohmann::ordered_json v = {{"b", "<a & b>"}, {"a", 1}};
  writeJSON(res, 201, v);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":1}\n");
}

// Watches two socket pairs at once: one peer hangs up, the other only sends a byte. This tells a
// real hang-up from a socket that has merely become readable.
TEST(ConnectionWatcher, CancelsWhenThePeerHangsUp) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ConnectionWatcher watcher;
  auto [ctx, handle] = watcher.Watch(fds[0]);
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  auto [other_ctx, other_handle] = watcher.Watch(other[0]);
  // Data from a live peer (a pipelined request) is no hang-up.
  ASSERT_EQ(write(other[1], "x", 1), 1);
  close(fds[1]);
  // SleepFor returns early (false) once the context ends: a wait with a deadline.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  // The wait above gave the watcher time to look at both sockets, so the unread byte would have
  // shown by now if it counted as a hang-up.
  EXPECT_FALSE(other_ctx.Done());
  // Dropping the handle ends the request: its context ends too.
  other_handle.reset();
  EXPECT_TRUE(other_ctx.Done());
  // The handle goes before its descriptor is closed, so the watcher never watches a number the
  // system may already have given to another file.
  handle.reset();
  close(fds[0]);
  close(other[0]);
  close(other[1]);
}

// Builds a real loopback connection inside one process, which therefore holds three sockets: the
// listener, the client's end and the accepted end. The search takes the local port, the peer's
// address and the peer's port, and must return the accepted one.
TEST(ConnectionWatcher, FindsTheSocketOfAConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0 for the kernel to choose; this reads back the chosen one, which connect
  // and the search both need.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in peer{};
  len = sizeof peer;
  // The client's own port is the peer port as seen from the accepted end. The client socket has
  // the same two ports the other way round, so a search that mixed them up would return the wrong
  // descriptor.
  getsockname(client, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(findConnectionSocket(ntohs(addr.sin_port), "127.0.0.1", ntohs(peer.sin_port)), accepted);
  // Nothing is connected from port 1, so the result is -1; matching the local port alone would not
  // be enough.
  EXPECT_EQ(findConnectionSocket(ntohs(addr.sin_port), "127.0.0.1", 1), -1);
  for (int fd : {accepted, client, listener}) close(fd);
}

}  // namespace
}  // namespace tavrin::api
