// The bounded hand-over between a task that reads an incoming body and the outgoing request that
// streams it on: a few chunks wait at most, so a slow receiver slows the reader instead of filling
// memory. Either end may run on its own loop.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"

namespace ovaro::client {

// Items that may wait between the two ends.
inline constexpr std::size_t kChunkChannelCapacity = 4;

// A chunk to pass on, or the error that ends the body (its text and `over_limit` reach the
// request's caller unchanged).
using ChunkItem = std::expected<std::string, ClientError>;

namespace detail {
struct ChannelState;
}

// The sending end. Dropping it ends the body: the receiver delivers what waits, then the end.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::ChannelState> state);
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&&) noexcept;
  ~ChunkSender();

  // Waits while the channel is full. False once the receiving end has gone: the item is dropped
  // and the sender should stop.
  [[nodiscard]] boost::asio::awaitable<bool> send(ChunkItem item);

 private:
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end, as the body of an outgoing request. Dropping it makes every later send fail
// and wakes a sender waiting on a full channel.
class ChunkReceiver final : public BodyStream {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChannelState> state);
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() override;

  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next() override;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// A channel for one producer and one consumer, each awaiting from its own coroutine.
[[nodiscard]] std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel(
    std::size_t capacity = kChunkChannelCapacity);

}  // namespace ovaro::client
