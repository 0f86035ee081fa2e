/*
 * Checks, through one table, that each NetError alternative reports its matching kind and its
 * exact display text. A mismatch in either the enum order or a prefix fails here.
 */
#include "net/net_error.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

TEST(NetError, EveryVariantShowsItsFixedText) {
  struct Case {
    NetError error;
    NetError::Kind kind;
    const char* text;
  };
  // The crypto row passes a bare CryptoError, so it also covers the converting constructor. The
  // row with status 500 has an empty body and pins the trailing space left after the colon.
  const Case cases[] = {
      {NetError::Http{"connection refused"}, NetError::Kind::Http, "http error: connection refused"},
      {NetError::RelayRejected{404, "peer bundle not found"}, NetError::Kind::RelayRejected,
       "relay rejected request (404): peer bundle not found"},
      {NetError::RelayRejected{500, ""}, NetError::Kind::RelayRejected, "relay rejected request (500): "},
      {crypto::CryptoError(crypto::CryptoError::InvalidSignature{}), NetError::Kind::Crypto,
       "crypto error: invalid cryptographic signature"},
      {NetError::WebSocket{"closed"}, NetError::Kind::WebSocket, "websocket error: closed"},
      {NetError::InvalidEndpoint{"ftp://relay"}, NetError::Kind::InvalidEndpoint,
       "invalid endpoint url: ftp://relay"},
      {NetError::Io{"broken pipe"}, NetError::Kind::Io, "io error: broken pipe"},
      {NetError::Json{"missing field"}, NetError::Kind::Json, "serialization error: missing field"},
  };
  // The expected text is streamed into the kind check to tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace quorvane::net
