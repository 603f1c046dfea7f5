// The standalone okx-simulator: serves the REST API and the /__control/ routes
// to clients in other processes, and ends cleanly on SIGTERM.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "exchange/envelope.h"
#include "exchange/okx_client.h"
#include "simulator/simulator.h"
#include "testing/process.h"

namespace harbrook {
namespace {

// Runs the simulator as a child process on a loopback port and works it only over HTTP: control
// calls set the price and read state, while the real client places an order. The port is chosen
// before the child starts, so both processes agree on one base address. A null control result
// means no HTTP reply came, which is how the test waits for the child to come up.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel choose, so the number must be read back before the socket
  // closes.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

Json control(httplib::Client& http, const std::string& name, const Json& args) {
  auto reply = http.Post(("/__control/" + name).c_str(), args.dump(), "application/json");
  if (!reply) return Json();
  return Json::parse(reply->body);
}

TEST(SimulatorProcess, ServesAndIsDrivenOverHttp) {
  const int port = free_port();
  testing::Child child({OKX_SIMULATOR_BINARY, "--port", std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  httplib::Client http(base);
  Json ready;
  // Up to 200 tries with 25 ms pauses give the child about 5 seconds to start listening.
  for (int attempt = 0; attempt < 200 && ready.is_null(); ++attempt) {
    ready = control(http, "price", Json{{"instId", "BTC-USDT-SWAP"}});
    if (ready.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(ready.value("result", 0.0), 60000) << ready.dump();

  EXPECT_EQ(control(http, "set_price", Json{{"instId", "BTC-USDT-SWAP"}, {"px", 61000}})["ok"], true);
  auto client = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                   okxsim::kDemoPassphrase, "1", base, std::chrono::seconds(10)});
  const Json placed = client->place_order(Json{{"instId", "BTC-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "buy"},
                                               {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"}});
  ASSERT_TRUE(answer_ok(placed)) << placed.dump();
  const Json positions = control(http, "positions", Json::object())["result"];
  ASSERT_EQ(positions.size(), 1u);
  // The fill is at 61000, set over the control route, not the starting 60000: control and trading
  // routes share one state.
  EXPECT_EQ(positions[0]["avgPx"], "61000");
  EXPECT_EQ(control(http, "call_count", Json{{"operation", "place_order"}})["result"], 1);

  child.signal(SIGTERM);
  const auto result = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0);
  EXPECT_NE(result->out.find("okx-simulator listening on " + base), std::string::npos);
}

}  // namespace
}  // namespace harbrook
