// The API description against the routes the server registers, and the
// dashboard's files as the server sends them.
#include <cctype>
#include <regex>
#include <set>

#include "api/service_fixture.h"
#include "core/strings.h"

namespace tavrin::api {
namespace {

using testing::Reply;
using testing::ServiceTest;

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every "$ref" in `node` that does not lead anywhere in `doc`.
void unresolvedRefs(const json::Json& doc, const json::Json& node, std::vector<std::string>& out) {
  // Walks objects and arrays recursively; scalars end the descent. A "$ref" whose value is not a
  // string is searched like any other member.
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref" && value.is_string()) {
        const std::string ref = value;
        // Dropping the "#" leaves a JSON pointer: "#/a/b" becomes "/a/b". The prefix test has to
        // come first, since building a pointer from text without a leading slash throws. A
        // reference to another document therefore counts as unresolved.
        if (!ref.starts_with("#/") || !doc.contains(json::Json::json_pointer(ref.substr(1)))) out.push_back(ref);
      } else {
        unresolvedRefs(doc, value, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) unresolvedRefs(doc, item, out);
  }
}

// Compares two sets of "METHOD /path" strings, one from the description and one from the server's
// routes, in both directions, so a change to either side alone fails.
TEST_F(ServiceTest, OpenApiDocumentsExactlyTheServedRoutes) {
  Reply r = Get("/api/v1/openapi.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Fatal, because the loops below index into the document.
  ASSERT_TRUE(r.json.is_object()) << "api/openapi.json is not valid JSON";
  EXPECT_EQ(r.json.value("openapi", ""), "3.1.0");

  // A path item may hold other members beside its operations, such as shared parameters; these are
  // skipped.
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch", "head", "options"};
  std::set<std::string> documented;
  for (const auto& [path, item] : r.json["paths"].items())
    for (const auto& [method, operation] : item.items())
      if (kMethods.contains(method)) {
        // Upper case and one blank give the same form as the server's route strings; paths must
        // also agree in the names of their parameters.
        documented.insert(upper(method) + " " + path);
        EXPECT_TRUE(operation.contains("responses")) << method << " " << path << " documents no responses";
      }
  std::set<std::string> served;
  for (const auto& route : server_->Routes())
    if (route.find(" /api/") != std::string::npos) served.insert(route);

  for (const auto& route : served) {
    if (documented.contains(route)) continue;
    const auto space = route.find(' ');
    // Non-fatal, so one run lists all the differences.
    ADD_FAILURE() << "route " << route << " is served but not documented: add \"" << ToLower(route.substr(0, space))
                  << "\" under \"paths\" -> \"" << route.substr(space + 1) << "\" in api/openapi.json";
  }
  for (const auto& route : documented)
    if (!served.contains(route))
      ADD_FAILURE() << "api/openapi.json documents " << route << ", which the server does not serve: remove it";

  std::vector<std::string> dangling;
  unresolvedRefs(r.json, r.json, dangling);
  EXPECT_TRUE(dangling.empty()) << "unresolved $ref in api/openapi.json: " << Join(dangling, ", ");
}

// Starts from the page and follows its links and imports, so a new module is covered without a
// change here.
TEST_F(ServiceTest, DashboardFilesAreServedWithTypesAndValidators) {
  Reply page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_NE(page.Header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  const std::string etag = page.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Sending the tag back must give 304 without a body.
  auto again = client_->Get("/", {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(Get("/index.html").body, page.body);

  // Every file the page names, and every module those import, is served with
  // its type; a missing one would leave the page blank.
  struct Asset {
    std::string path, type;
  };
  std::vector<Asset> assets;
  std::set<std::string> seen;
  // Queues a path once; modules that import each other would otherwise keep the loop below going
  // for ever. Whatever does not end in .css is expected to be JavaScript, so a link to another
  // kind of file needs its own type here.
  auto add = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    std::string type = path.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    assets.push_back({path, type});
  };
  // The "re" delimiter is needed because the pattern itself contains a closing parenthesis
  // followed by a quote. It finds double-quoted paths from the root only.
  const std::regex linked(R"re((?:href|src)="(/[^"]+)")re");
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), linked), end; it != end; ++it) add((*it)[1]);
  // Takes the name after "./", which is then looked up at the root: "./x.js" is requested as
  // "/x.js".
  const std::regex imported(R"re(from "\./([^"]+)")re");
  // Goes by index and reads the size anew on each pass, because add() appends while the loop runs
  // and could invalidate iterators.
  for (size_t i = 0; i < assets.size(); ++i) {
    SCOPED_TRACE(assets[i].path);
    Reply asset = Get(assets[i].path);
    ASSERT_EQ(asset.status, 200);
    EXPECT_EQ(asset.Header("Content-Type"), assets[i].type);
    EXPECT_FALSE(asset.Header("ETag").empty());
    for (std::sregex_iterator it(asset.body.begin(), asset.body.end(), imported), end; it != end; ++it)
      add("/" + (*it)[1].str());
  }
  // Guards against patterns that no longer match: with an empty list the loop would check nothing
  // and pass.
  EXPECT_GE(assets.size(), 6u);
  EXPECT_EQ(Get("/no-such-file.js").status, 404);
}

}  // namespace
}  // namespace tavrin::api
