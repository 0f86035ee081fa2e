/*
 * Announces this node by UDP and collects the announcements of others, each in a detached
 * coroutine on its own strand. The spawn functions open the socket, register the stop action and
 * start the loop. The sender signs a new beacon for each round; the receiver passes each datagram
 * to `take_beacon_datagram`, which fills the shared `LanPeerTable`. Stopping sets a flag on the
 * strand and ends pending operations, and the loops test that flag after they resume.
 */
#include "net/lan_discovery.hpp"

#include <array>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/lan_bodies.hpp"
#include "net/request_checks.hpp"
#include "net/request_signing.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Errors come back as values instead of exceptions, so a cancelled wait or closed socket resumes
// the loop normally and lets it see `stopped`.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one UDP task owns; the stop action and the task share it and touch it
// on its strand only.
struct UdpTask {
  explicit UdpTask(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), socket(strand), timer(strand) {}
  // Declared first because the socket and timer are constructed from it.
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer timer;
  bool stopped = false;
};

// Opens the task's socket on 0.0.0.0:`port` with broadcast allowed, and
// arranges for the stop to close it. False when the socket cannot be opened.
bool open_socket(const std::shared_ptr<UdpTask>& task, std::uint16_t port, StopFanout& stop) {
  boost::system::error_code error;
  task->socket.open(udp::v4(), error);
  if (error) return false;
  task->socket.bind(udp::endpoint(udp::v4(), port), error);
  if (error) return false;
  boost::system::error_code ignored;
  task->socket.set_option(asio::socket_base::broadcast(true), ignored);
  // The closure holds a share of the task, so the socket and timer still exist whenever the stop
  // runs.
  stop.on_stop([task] {
    asio::post(task->strand, [task] {
      task->stopped = true;
      boost::system::error_code ignore;
      task->timer.cancel();
      task->socket.close(ignore);
    });
  });
  return true;
}

// `clock` is a reference held by a detached coroutine, so it must outlive the task; the other
// arguments are owned.
asio::awaitable<void> run_sender(std::shared_ptr<UdpTask> task, crypto::IdentityKeyPair identity,
                                 std::string display_name, std::uint16_t http_port,
                                 std::vector<udp::endpoint> destinations, std::chrono::milliseconds period,
                                 const Clock& clock) {
  auto next_tick = std::chrono::steady_clock::now();
  while (!task->stopped) {
    // Built again each round so that the signature covers a current timestamp.
    const auto beacon = build_signed_lan_beacon(identity, display_name, http_port, clock.now_ms());
    const std::string datagram = json::to_compact(beacon);
    for (const auto& destination : destinations) {
      // A failed send (no route, broadcast refused) only skips that destination.
      co_await task->socket.async_send_to(asio::buffer(datagram), destination, use_tuple);
      if (task->stopped) co_return;
    }
    // Ticks are on a fixed grid: a late task catches up at once.
    next_tick += period;
    task->timer.expires_at(next_tick);
    if (task->stopped) break;
    co_await task->timer.async_wait(use_tuple);
  }
}

asio::awaitable<void> run_receiver(std::shared_ptr<UdpTask> task, std::string own_peer_id,
                                   std::shared_ptr<LanPeerTable> peers) {
  std::array<char, LanBeacon::kMaxDatagramBytes> buffer{};
  udp::endpoint source;
  while (!task->stopped) {
    auto [error, size] = co_await task->socket.async_receive_from(asio::buffer(buffer), source, use_tuple);
    if (task->stopped || !task->socket.is_open()) break;
    if (error) continue;
    // The view points into `buffer`, so it must be used up before the next receive overwrites it.
    take_beacon_datagram(std::string_view(buffer.data(), size), source.address().to_string(), own_peer_id, *peers);
  }
}

}  // namespace

// The table is asked first, so a beacon it would turn down costs no signature check; nothing is
// recorded until the signature holds. Own beacons, which a broadcast can bring back, are dropped.
bool take_beacon_datagram(std::string_view bytes, std::string_view source_ip, std::string_view own_peer_id,
                          LanPeerTable& peers) {
  auto beacon = json::from_text<LanBeacon>(bytes);
  if (!beacon || beacon->peer_id == own_peer_id) return false;
  if (!peers.admits(beacon->peer_id, beacon->timestamp_ms)) return false;
  if (!verify_lan_beacon(*beacon)) return false;
  return peers.record(*beacon, source_ip);
}

void spawn_beacon_sender(const asio::any_io_executor& executor, crypto::IdentityKeyPair identity,
                         std::string display_name, std::uint16_t http_port, const LanDiscoverySettings& settings,
                         const Clock& clock, StopFanout& stop) {
  auto task = std::make_shared<UdpTask>(executor);
  // Port 0 lets the system choose the source port; receivers listen on `settings.port`.
  if (!open_socket(task, 0, stop)) return;
  std::vector<udp::endpoint> destinations;
  for (const auto& text : settings.beacon_destinations) {
    boost::system::error_code error;
    auto address = asio::ip::make_address_v4(text, error);
    // Texts that are not IPv4 addresses are skipped.
    if (!error) destinations.emplace_back(address, settings.port);
  }
  asio::co_spawn(task->strand,
                 run_sender(task, std::move(identity), std::move(display_name), http_port, std::move(destinations),
                            settings.beacon_period, clock),
                 asio::detached);
}

void spawn_beacon_receiver(const asio::any_io_executor& executor, std::string own_peer_id,
                           std::shared_ptr<LanPeerTable> peers, std::uint16_t port, StopFanout& stop) {
  auto task = std::make_shared<UdpTask>(executor);
  if (!open_socket(task, port, stop)) return;
  // Running on the task's strand keeps the loop and the stop action from overlapping.
  asio::co_spawn(task->strand, run_receiver(task, std::move(own_peer_id), std::move(peers)), asio::detached);
}

}  // namespace quorvane::net
