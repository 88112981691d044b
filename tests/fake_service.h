// A stand-in for the service that answers canned replies, for client behaviour
// that needs particular answers (error replies, odd headers, a migration that
// fails). It records every request it receives.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tavrin::testing {

struct SeenRequest {
  std::string method, path, body, content_type;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
        for (const auto& [method, path, handler] : routes_)
          if (method == req.method && path == req.path) h = handler;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
      }
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Delete(".*", record);
    server_.Patch(".*", record);
    server_.Put(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens after binding; requests queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // stop() only reaches a loop that has started.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server_.stop();
    thread_.join();
  }

  void On(std::string method, std::string path, Handler h) {
    std::lock_guard lock(mu_);
    routes_.push_back({std::move(method), std::move(path), std::move(h)});
  }
  void OnJSON(std::string method, std::string path, int status, std::string body) {
    On(std::move(method), std::move(path), [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body + "\n", "application/json");
    });
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Route> routes_;      // guarded by mu_
  std::vector<SeenRequest> seen_;  // guarded by mu_
};

}  // namespace tavrin::testing
