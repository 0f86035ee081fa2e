#pragma once
// TLS for outgoing connections (HTTPS requests and wss sessions): server
// certificates are verified against the system's trust store, the host name
// goes out as SNI and must match the certificate. Internal to the .cpp files
// that open connections; it names Asio's SSL context, nothing heavier.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace quorvane::net {

// A client context that verifies peers against the system store and, when
// given, the PEM certificates of `extra_roots_pem` (tests trust their own CA
// this way). The error text says what OpenSSL refused.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_client_context(
    std::string_view extra_roots_pem);

// Prepares a fresh connection (`ssl` is its OpenSSL handle) for `host`: SNI
// for a DNS name (never for an IP literal) and the name or address that the
// certificate must carry, checked during the handshake.
std::expected<void, std::string> set_tls_peer_name(SSL* ssl, const std::string& host);

}  // namespace quorvane::net
