/*
 * Reads a workspace's route from its `spaces` row and decides whether the stored relay token may
 * go with it. Both readers that return a token open it with the vault key and then pass it through
 * one shared URL check, so the single route and the relay list agree on when a token counts. A
 * separate query walks the member list and looks up each peer in the session and contact tables.
 * The vault must be unlocked before these queries run; otherwise they return that error and read
 * nothing.
 */
#include "store/space/space_routing.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The token, when it is stored for the URL the workspace names now.
std::optional<std::string> bound_token(const std::optional<std::string>& relay_url,
                                       const std::optional<std::string>& token_url, std::string token) {
  // Trimmed before the empty test, so " tok-1 " becomes "tok-1" and a token of blanks counts as
  // none.
  token = text::trim(token);
  if (token.empty() || !relay_url || !token_url) {
    return std::nullopt;
  }
  const std::string url = normalize_relay_url(*relay_url);
  // The empty test comes first because "///" and "/" both normalise to "", and two empty URLs
  // would otherwise match and release the token.
  if (url.empty() || url != normalize_relay_url(*token_url)) {
    return std::nullopt;
  }
  return token;
}

}  // namespace

std::string normalize_relay_url(std::string_view url) {
  // White space goes first, since a blank after the last '/' would hide it from the loop. "///"
  // ends as "".
  std::string trimmed = text::trim(url);
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  return trimmed;
}

// Sealing and opening must use the same text. As it names the workspace, a token sealed for one
// workspace does not open in another's row.
std::string space_token_associated_data(std::string_view space_id) {
  return fmt::format("space_token:{}", space_id);
}

StoreResult<SpaceRoutingConfig> space_routing_config(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  struct Row {
    std::string policy;
    std::optional<std::string> relay_url;
    std::optional<std::vector<std::uint8_t>> token;
    std::optional<std::string> token_url;
    std::int64_t allow_lan_hybrid;
  };
  auto row = sql::query_optional(
      vault.connection(),
      "SELECT transport_policy, relay_url, relay_token_ciphertext, relay_token_url, allow_lan_hybrid "
      "FROM spaces WHERE space_id = ?1",
      [](RowReader& r) {
        // The indexes follow the SELECT order; column 2, the token blob, is left empty here and
        // filled just below.
        Row out{r.text(0), r.optional_text(1), std::nullopt, r.optional_text(3), r.int64(4)};
        if (auto blob = r.optional_blob(2)) {
          out.token = std::move(*blob);
        }
        return out;
      },
      space_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  // The outer result reports a failed query, the inner optional a missing row.
  if (!*row) {
    return std::unexpected(space_not_found(space_id));
  }
  SpaceRoutingConfig config{.transport_policy = read_transport_policy((*row)->policy),
                            .relay_url = std::nullopt,
                            .relay_token = std::nullopt,
                            .allow_lan_hybrid = (*row)->allow_lan_hybrid != 0};
  // The URL is handed on as stored, not normalised. A blank one counts as no relay, and then no
  // token can be bound either.
  if ((*row)->relay_url && !is_blank(*(*row)->relay_url)) {
    config.relay_url = (*row)->relay_url;
  }
  if ((*row)->token) {
    // Opened before the URLs are compared, so a damaged token fails the call even when the URL
    // would have withheld it.
    auto token = open_sealed_text((*material)->vault_key, space_token_associated_data(space_id), *(*row)->token);
    if (!token) {
      return std::unexpected(std::move(token.error()));
    }
    config.relay_token = bound_token(config.relay_url, (*row)->token_url, std::move(*token));
  }
  return config;
}

StoreResult<std::vector<CustomSpaceRelay>> list_custom_space_relays(ChatVault& vault) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::vector<CustomSpaceRelay> relays;
  std::set<std::string> seen;
  auto listed = for_each_row(
      vault,
      "SELECT space_id, transport_policy, relay_url, relay_token_ciphertext, relay_token_url FROM spaces "
      "WHERE relay_url IS NOT NULL AND trim(relay_url) != ''",
      [&](RowReader& row) -> StoreResult<void> {
        const std::string space_id = row.text(0);
        const std::string policy = row.text(1);
        const std::optional<std::string> relay_url = row.optional_text(2);
        const auto token_blob = row.optional_blob(3);
        const std::optional<std::string> token_url = row.optional_text(4);
        // Tested before the URL enters `seen`, so a LAN-only workspace never takes a relay's place
        // from a later one.
        if (row.failure() || policy == "lan_only" || !relay_url) {
          return {};
        }
        std::string url = normalize_relay_url(*relay_url);
        // SQL trim() strips only spaces, so a URL of tabs gets this far and is dropped as empty.
        // The first workspace claims the URL even if its token is unusable; a later workspace's
        // token is not tried.
        if (url.empty() || !seen.insert(url).second) {
          return {};
        }
        std::optional<std::string> token;
        if (token_blob) {
          auto opened = open_sealed_text((*material)->vault_key, space_token_associated_data(space_id), *token_blob);
          // A failed open is swallowed: the relay stays listed without a token, and the other
          // workspaces are still read.
          if (opened) {
            token = bound_token(relay_url, token_url, std::move(*opened));
          }
        }
        relays.push_back(CustomSpaceRelay{std::move(url), std::move(token)});
        return {};
      });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return relays;
}

StoreResult<std::vector<std::string>> members_missing_pairwise_channel(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  auto members = list_space_member_records(vault, space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  std::vector<std::string> missing;
  for (const auto& member : *members) {
    if (member.peer_id == me) {
      continue;
    }
    // A contact whose `bundle_json` is NULL does not count as reachable. The query yields one row
    // whether or not the peer is known.
    auto reachable = sql::query_optional(
        vault.connection(),
        "SELECT EXISTS (SELECT 1 FROM sessions WHERE peer_id = ?1) OR EXISTS (SELECT 1 FROM contacts "
        "WHERE peer_id = ?1 AND bundle_json IS NOT NULL)",
        [](RowReader& row) { return row.int64(0) != 0; }, member.peer_id);
    if (!reachable) {
      return std::unexpected(std::move(reachable.error()));
    }
    if (!reachable->value_or(false)) {
      missing.push_back(member.peer_id);
    }
  }
  return missing;
}

}  // namespace quorvane::store::space
