/*
 * Turns stored text and raw crypto state into the forms the workspace records use. The readers map
 * stored values to enumerations or an epoch and fall back to a default instead of failing, so a
 * row with an unexpected value still loads. The other functions make identifiers, slugs, the
 * member order and the short proof of a ciphertext. No state is kept between calls.
 */
#include "store/space/space_models.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::store::space {

SpaceRole read_space_role(std::string_view text) {
  return crypto::group::from_name<SpaceRole>(text).value_or(SpaceRole::Member);
}

SpaceTransportPolicy read_transport_policy(std::string_view text) {
  return crypto::group::from_name<SpaceTransportPolicy>(text).value_or(SpaceTransportPolicy::ZinthoralServer);
}

ChannelWritePolicy read_write_policy(std::string_view text) {
  return text == "moderators_and_above" ? ChannelWritePolicy::ModeratorsAndAbove : ChannelWritePolicy::AllMembers;
}

// The test comes before the cast because a negative value would wrap: -1 would become the largest
// 64-bit epoch.
std::uint64_t read_epoch(std::int64_t stored) { return stored < 1 ? 1 : static_cast<std::uint64_t>(stored); }

// The 13th digit of a v4 UUID is its fixed version, so these 16 digits carry 60 random bits; the
// 12 digits of a channel id stop before it and carry 48.
std::string new_space_id(RandomSource& random) { return "spc_" + uuid::v4_simple(random).substr(0, 16); }

std::string new_channel_id(RandomSource& random) { return "ch_" + uuid::v4_simple(random).substr(0, 12); }

std::string short_confirmation_tag(const crypto::group::GroupEpochState& state) {
  return hex::encode(std::span<const std::uint8_t>(state.confirmation_tag.data(), 8));
}

namespace {

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) {
    return true;
  }
  // Numbers that are not alphabetic still count, including ones like a superscript two.
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

std::string slugify_channel_name(std::string_view name) {
  constexpr std::size_t kMaxSlugScalars = 48;
  const std::string trimmed = text::trim(text::decode_utf8_lossy(name));
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.front() == '#') {
    rest.remove_prefix(1);
  }
  std::string slug;
  bool last_was_dash = false;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(rest.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // Moves offset past one character and sets c negative for ill-formed bytes, which both
    // branches below then drop.
    U8_NEXT(rest.data(), offset, length, c);
    const std::string_view encoded = rest.substr(static_cast<std::size_t>(start),
                                                 static_cast<std::size_t>(offset - start));
    if (c >= 0 && is_alphanumeric(c)) {
      slug += text::to_lower(encoded);
      last_was_dash = false;
    } else if (c >= 0 && (is_white_space(c) || c == '-' || c == '_')) {
      // Dropped characters leave last_was_dash alone, so "Dev & Ops" gives "dev-ops"; the empty
      // test keeps a dash from coming first.
      if (!slug.empty() && !last_was_dash) {
        slug += '-';
        last_was_dash = true;
      }
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) {
    return "genel";
  }
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return text::truncate_scalars(slug, kMaxSlugScalars);
}

void sort_members(std::vector<SpaceMemberDto>& members) {
  struct Keyed {
    int rank;
    std::string name;
    SpaceMemberDto member;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(members.size());
  for (auto& member : members) {
    // Initializers in braces run left to right, so the role and name are read before the member is
    // moved from. Keeping the lower-cased name here spares redoing it in each comparison.
    keyed.push_back({role_rank(member.role), text::to_lower(member.display_name), std::move(member)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) {
      return a.rank < b.rank;
    }
    return a.name < b.name;
  });
  members.clear();
  for (auto& entry : keyed) {
    members.push_back(std::move(entry.member));
  }
}

SpaceCiphertextProof build_space_ciphertext_proof(const crypto::group::GroupCiphertext& message) {
  constexpr std::size_t kPreviewChars = 72;
  constexpr std::size_t kSignatureChars = 16;
  const auto digest = crypto::sha256(message.ciphertext);
  std::string preview = base64::encode(message.ciphertext);
  // 54 ciphertext bytes encode to exactly 72 characters and show whole; 55 encode to 76 and are
  // cut.
  if (preview.size() > kPreviewChars) {
    preview.resize(kPreviewChars);
    preview += "\u2026";
  }
  return SpaceCiphertextProof{
      .protocol = std::string(kSpaceProofProtocol),
      .epoch = message.epoch,
      .generation = message.generation,
      .confirmation_tag_short = message.confirmation_tag_short,
      .sender_sig_short = message.signature_b64.substr(0, kSignatureChars),
      .ciphertext_bytes = message.ciphertext.size(),
      .ciphertext_sha256 = hex::encode(std::span<const std::uint8_t>(digest.data(), 8)),
      .wire_preview_b64 = std::move(preview),
  };
}

}  // namespace quorvane::store::space
