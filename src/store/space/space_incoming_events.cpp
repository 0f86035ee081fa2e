#include "store/space/space_incoming_events.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "crypto/group/group_message.hpp"
#include "store/attachment_chunks.hpp"
#include "store/attachments.hpp"
#include "store/incoming_changes.hpp"
#include "store/sealed_json.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_departures.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_pending_removal.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_refused_invitations.hpp"
#include "store/space/space_support.hpp"
#include "store/space/space_withdrawn_invitations.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceMemberRecord;

template <class T>
StoreResult<IncomingEnvelopeOutcome> as_outcome(StoreResult<T> result) {
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return IncomingEnvelopeOutcome(std::move(*result));
}

StoreError peer_mismatch() { return StoreError(crypto::CryptoError(crypto::CryptoError::PeerIdMismatch{})); }

// The signing key the device holds for `peer_id` as a contact: what a post
// of someone not (yet) a member here is checked with before it waits.
StoreResult<std::optional<crypto::PublicKey32>> contact_sign_key(ChatVault& vault, std::string_view peer_id) {
  auto stored = sql::query_optional(
      vault.connection(), "SELECT ik_sign_pub FROM contacts WHERE peer_id = ?1",
      [](RowReader& row) { return row.optional_blob(0); }, peer_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored || !**stored || (***stored).size() != crypto::PublicKey32{}.size()) {
    return std::optional<crypto::PublicKey32>{};
  }
  crypto::PublicKey32 key{};
  std::copy((***stored).begin(), (***stored).end(), key.begin());
  return std::optional<crypto::PublicKey32>(key);
}

// Who left or was removed has no say: none of its events is taken.
struct NothingAfterDeparture {
  StoreResult<std::optional<SpaceMemberRecord>> operator()() const { return std::optional<SpaceMemberRecord>{}; }
};

// The author of a small signed event: the sender itself, a member (or the
// departed member `departed` still takes it from), and the signer of the
// event under the member's stored key.
template <class Event, class Departed = NothingAfterDeparture>
StoreResult<SpaceMemberRecord> authenticate(ChatVault& vault, std::string_view sender, const Event& event,
                                            Departed departed = {}) {
  if (event.actor_peer_id != sender) {
    return std::unexpected(permission_denied("Actor mismatch"));
  }
  auto members = list_space_member_records(vault, event.space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  const SpaceMemberRecord* author = find_member(*members, sender);
  std::optional<SpaceMemberRecord> gone;
  if (author == nullptr) {
    auto late = departed();
    if (!late) {
      return std::unexpected(std::move(late.error()));
    }
    gone = std::move(*late);
    author = gone ? &*gone : nullptr;
  }
  if (author == nullptr) {
    return std::unexpected(permission_denied("Not a workspace member"));
  }
  if (auto verified = event.verify(author->ik_sign_pub); !verified) {
    return std::unexpected(StoreError(std::move(verified.error())));
  }
  return *author;
}

// A stored message named by id must be one of this workspace's channel;
// one that is not stored (yet) is accepted.
StoreResult<void> require_message_in_channel(ChatVault& vault, std::string_view message_id, std::string_view space_id,
                                             std::string_view channel_id) {
  auto place = sql::query_optional(
      vault.connection(), "SELECT space_id, channel_id FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return std::pair{row.text(0), row.text(1)}; }, message_id);
  if (!place) {
    return std::unexpected(std::move(place.error()));
  }
  if (*place && ((*place)->first != space_id || (*place)->second != channel_id)) {
    return std::unexpected(invalid_operation("Target message belongs to another channel"));
  }
  return {};
}

// A chunk may only add to an attachment of its own workspace: never to one a
// direct message or another workspace's message names.
StoreResult<void> require_attachment_of_space(ChatVault& vault, std::string_view attachment_id,
                                              std::string_view space_id) {
  auto elsewhere = sql::query_optional(
      vault.connection(),
      "SELECT EXISTS (SELECT 1 FROM messages WHERE attachment_id = ?1) OR EXISTS (SELECT 1 FROM space_messages "
      "WHERE attachment_id = ?1 AND space_id != ?2)",
      [](RowReader& row) { return row.int64(0) != 0; }, attachment_id, space_id);
  if (!elsewhere) {
    return std::unexpected(std::move(elsewhere.error()));
  }
  if (elsewhere->value_or(false)) {
    return std::unexpected(invalid_operation("Attachment belongs to another conversation"));
  }
  return {};
}

StoreResult<void> tombstone(ChatVault& vault, std::string_view message_id, std::string_view space_id,
                            std::string_view channel_id, const std::optional<std::string>& attachment_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = seal_bytes((*material)->vault_key, space_message_associated_data(message_id, space_id, channel_id),
                           as_bytes(""), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto updated = sql::execute(vault.connection(),
                              "UPDATE space_messages SET body_ciphertext = ?4, attachment_id = NULL, is_deleted = 1, "
                              "is_pinned = 0 WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3 AND is_deleted = 0",
                              message_id, space_id, channel_id, std::span<const std::uint8_t>(*sealed));
  if (!updated) {
    return updated;
  }
  if (vault.connection().changes() == 0) {
    return {};  // deleted before: nothing to erase
  }
  if (attachment_id) {
    static_cast<void>(
        sql::execute(vault.connection(), "DELETE FROM attachments WHERE attachment_id = ?1", *attachment_id));
  }
  vault.truncate_log_after_commit();
  return {};
}

StoreResult<void> reseal_text(ChatVault& vault, std::string_view message_id, std::string_view space_id,
                              std::string_view channel_id, std::string_view text, std::int64_t edited_at_ms) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string associated_data = space_message_associated_data(message_id, space_id, channel_id);
  auto stored = sql::query_optional(
      vault.connection(),
      "SELECT body_ciphertext, edited_at_ms IS NOT NULL FROM space_messages WHERE id = ?1 AND space_id = ?2 AND "
      "channel_id = ?3",
      [](RowReader& row) { return std::pair{row.blob(0), row.int64(1) != 0}; }, message_id, space_id, channel_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The same text again changes nothing, and writes nothing but the edit
  // time of a post not yet shown as edited.
  if (*stored && sealed_text_equals((*material)->vault_key, associated_data, (*stored)->first, text)) {
    if ((*stored)->second) {
      return {};
    }
    return sql::execute(vault.connection(),
                        "UPDATE space_messages SET edited_at_ms = ?4 WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3",
                        message_id, space_id, channel_id, edited_at_ms);
  }
  auto sealed = seal_bytes((*material)->vault_key, associated_data, as_bytes(text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto updated = sql::execute(vault.connection(),
                              "UPDATE space_messages SET body_ciphertext = ?4, edited_at_ms = ?5 WHERE id = ?1 AND "
                              "space_id = ?2 AND channel_id = ?3",
                              message_id, space_id, channel_id, std::span<const std::uint8_t>(*sealed), edited_at_ms);
  if (updated) {
    vault.truncate_log_after_commit();
  }
  return updated;
}

class EventApplier {
 public:
  // `replaying`: a kept event applied now; what it waits for does not keep it again.
  EventApplier(ChatVault& vault, std::string_view sender, std::string_view transport, bool replaying = false)
      : vault_(vault), sender_(sender), transport_(transport), replaying_(replaying) {}

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SpaceWelcomeBundle& welcome) {
    return as_outcome(apply_incoming_welcome(vault_, sender_, welcome));
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceCommit& commit) {
    if (commit.actor_peer_id == sender_) {
      auto taken_back = atomically(vault_, "take_back_withdrawn_seat",
                                   [&] { return take_back_withdrawn_seat(vault_, commit); });
      if (!taken_back) {
        return std::unexpected(std::move(taken_back.error()));
      }
      if (*taken_back) {
        return IncomingEnvelopeOutcome(incoming::SpaceChanged{commit.space_id, std::move(**taken_back)});
      }
    }
    auto early = early_commit_place(vault_, sender_, commit);
    if (!early) {
      return std::unexpected(std::move(early.error()));
    }
    if (*early) {
      return hold(commit.space_id, **early, HeldKind::Commit, crypto::group::SpaceWireEvent{commit});
    }
    auto applied = apply_incoming_commit(vault_, sender_, commit);
    if (!applied) {
      return std::unexpected(std::move(applied.error()));
    }
    // What was kept before this commit is judged once its epoch is current.
    if (auto opened = open_held_events_for_release(vault_, commit.space_id); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return IncomingEnvelopeOutcome(std::move(*applied));
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::GroupCiphertext& ciphertext) {
    if (ciphertext.sender_peer_id != sender_) {
      return std::unexpected(peer_mismatch());
    }
    auto members = list_space_member_records(vault_, ciphertext.space_id);
    if (!members) {
      return std::unexpected(std::move(members.error()));
    }
    const SpaceMemberRecord* author = find_member(*members, sender_);
    // A post signed at a later epoch waits for the commit that opens it and
    // is judged then: the commit may make its sender a member, give the role
    // a channel asks for, or create the channel.
    if (auto early = early_post(ciphertext, author); !early || *early) {
      if (!early) {
        return std::unexpected(std::move(early.error()));
      }
      return hold(ciphertext.space_id, **early, HeldKind::Message, crypto::group::SpaceWireEvent{ciphertext});
    }
    // A post of a member who left or was removed since counts only if it
    // comes shortly after this device applied the departure.
    std::optional<SpaceMemberRecord> departed;
    if (author == nullptr) {
      auto late = late_post_author(vault_, ciphertext.space_id, sender_, ciphertext.epoch);
      if (!late) {
        return std::unexpected(std::move(late.error()));
      }
      departed = std::move(*late);
      if (departed) {
        author = &*departed;
      }
    }
    if (author == nullptr) {
      return std::unexpected(permission_denied("Sender is not a member"));
    }
    auto policy = get_channel_write_policy(vault_, ciphertext.space_id, ciphertext.channel_id);
    if (!policy) {
      // The commit creating the channel may still be on its way: a post of
      // the current epoch waits for the next commit.
      if (policy.error().is<StoreError::ChannelNotFound>() && !replaying_) {
        auto waits = channel_wait_place(ciphertext, *author);
        if (!waits) {
          return std::unexpected(std::move(waits.error()));
        }
        if (*waits) {
          return hold(ciphertext.space_id, **waits, HeldKind::Message, crypto::group::SpaceWireEvent{ciphertext});
        }
      }
      return std::unexpected(std::move(policy.error()));
    }
    // The root the message is filed under: the sealed payload must name the
    // same one, so the outer copy that the policy reads is the stored one.
    const std::optional<std::string> thread_root = thread_root_of(ciphertext.thread_root_id);
    if (*policy == ChannelWritePolicy::ModeratorsAndAbove && !thread_root && !is_moderator_or_above(author->role)) {
      return std::unexpected(permission_denied("Sender role is not allowed to post top-level messages in this channel"));
    }
    bool counts_unread = true;
    std::optional<std::string> filed_under;  // the root's row here
    if (thread_root) {
      auto root = place_thread_root(vault_, *thread_root, ciphertext.space_id, ciphertext.channel_id, sender_);
      if (!root) {
        return std::unexpected(std::move(root.error()));
      }
      // A reply shown nowhere yet must not raise the count the user cannot clear.
      counts_unread = root->state == ThreadRoot::Stored;
      filed_under = std::move(root->row_id);
    }
    auto stored = store_post(ciphertext, *author, thread_root, filed_under,
                             PostCounts{.unread = counts_unread, .late = departed.has_value()});
    if (!stored && stored.error().is<StoreError::Crypto>()) {
      // Signed by its author for the current epoch under other keys: it was
      // sealed after a change made at the same moment as the one applied
      // here. It waits for the next commit, which may be the one that goes
      // first; once the epoch moved on, it is refused (its author seals it
      // again if it lost).
      auto waits = other_keys_wait_place(ciphertext, *author);
      if (!waits) {
        return std::unexpected(std::move(waits.error()));
      }
      if (*waits) {
        return hold(ciphertext.space_id, **waits, HeldKind::Message, crypto::group::SpaceWireEvent{ciphertext});
      }
    }
    return stored;
  }

  // What a stored post counts towards: the channel's unread count, and the
  // late posts of its departed author.
  struct PostCounts {
    bool unread = true;
    bool late = false;
  };

  StoreResult<IncomingEnvelopeOutcome> store_post(const crypto::group::GroupCiphertext& ciphertext,
                                                  const SpaceMemberRecord& member,
                                                  const std::optional<std::string>& thread_root,
                                                  const std::optional<std::string>& filed_under, PostCounts counts) {
    const SpaceMemberRecord* author = &member;
    return atomically(vault_, "incoming_space_message", [&]() -> StoreResult<IncomingEnvelopeOutcome> {
      auto state = load_space_epoch(vault_, ciphertext.space_id, ciphertext.epoch);
      if (!state) {
        return std::unexpected(std::move(state.error()));
      }
      auto payload = crypto::group::decrypt_message(*state, ciphertext, author->ik_sign_pub);
      if (!payload) {
        return std::unexpected(StoreError(std::move(payload.error())));
      }
      if (thread_root_of(payload->thread_root_id) != thread_root) {
        return std::unexpected(decryption_failed());
      }
      auto row_id = row_id_for_incoming_post(vault_, payload->msg_id, sender_);
      if (!row_id) {
        return std::unexpected(std::move(row_id.error()));
      }
      if (auto saved = save_space_epoch(vault_, *state); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      std::optional<AttachmentMeta> meta;
      if (payload->attachment) {
        if (auto own = require_attachment_of_space(vault_, payload->attachment->attachment_id, ciphertext.space_id);
            !own) {
          return std::unexpected(std::move(own.error()));
        }
        auto saved = save_encrypted_attachment(vault_, sender_, *payload->attachment);
        if (!saved) {
          return std::unexpected(std::move(saved.error()));
        }
        meta = std::move(*saved);
      }
      StoredSpaceMessage message{.id = std::move(*row_id),
                                 .space_id = ciphertext.space_id,
                                 .channel_id = ciphertext.channel_id,
                                 .thread_root_id = filed_under,
                                 .sender_peer_id = author->peer_id,
                                 .sender_name = author->display_name,
                                 .sender_role = author->role,
                                 .epoch = ciphertext.epoch,
                                 .generation = ciphertext.generation,
                                 .text = payload->text,
                                 .sent_at_ms = payload->sent_at_ms,
                                 .transport = std::string(transport_),
                                 .reply_count = 0,
                                 .last_reply_at_ms = std::nullopt,
                                 .proof = build_space_ciphertext_proof(ciphertext),
                                 .attachment = std::move(meta),
                                 .edited_at_ms = std::nullopt,
                                 .expires_at_ms = payload->expires_at_ms,
                                 .is_deleted = false,
                                 .is_pinned = false,
                                 .is_starred = false,
                                 .reactions = {}};
      auto inserted = insert_space_message(vault_, message);
      if (!inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
      if (!*inserted) {
        // Never reported as stored: the row with this id is somebody's else.
        return std::unexpected(invalid_operation(fmt::format("Message {} is already stored", message.id)));
      }
      if (auto refiled = refile_references(vault_, payload->msg_id, message.space_id, message.channel_id);
          !refiled) {
        return std::unexpected(std::move(refiled.error()));
      }
      if (counts.late) {
        if (auto counted = count_late_post(vault_, message.space_id, sender_); !counted) {
          return std::unexpected(std::move(counted.error()));
        }
      }
      if (counts.unread) {
        if (auto counted = sql::execute(vault_.connection(),
                                        "UPDATE space_channels SET unread_count = unread_count + 1 "
                                        "WHERE space_id = ?1 AND channel_id = ?2",
                                        message.space_id, message.channel_id);
            !counted) {
          return std::unexpected(std::move(counted.error()));
        }
      }
      return IncomingEnvelopeOutcome(incoming::SpaceMessageStored{std::move(message)});
    });
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceReaction& reaction) {
    auto author = authenticate(vault_, sender_, reaction);
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    if (auto channel = get_channel_write_policy(vault_, reaction.space_id, reaction.channel_id); !channel) {
      return std::unexpected(std::move(channel.error()));
    }
    auto target = reaction_target(reaction);
    if (!target) {
      return std::unexpected(std::move(target.error()));
    }
    if (auto applied = apply_reaction_row(vault_, "space", *target, sender_, reaction.emoji, reaction.active);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return changed(reaction.space_id, fmt::format("Reaction {} updated", reaction.emoji));
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceMessageEdit& edit) {
    if (edit.actor_peer_id != sender_) {
      return std::unexpected(permission_denied("Actor mismatch"));
    }
    if (auto material = unlocked(vault_); !material) {
      return std::unexpected(std::move(material.error()));
    }
    auto author = authenticate(vault_, sender_, edit);
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    auto row_id = authored_row_id(vault_, edit.target_msg_id, edit.space_id, edit.channel_id, sender_);
    if (!row_id) {
      return std::unexpected(std::move(row_id.error()));
    }
    std::optional<bool> live;
    if (*row_id) {
      auto deleted = sql::query_optional(
          vault_.connection(), "SELECT is_deleted = 0 FROM space_messages WHERE id = ?1",
          [](RowReader& row) { return row.int64(0) != 0; }, **row_id);
      if (!deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      live = *deleted;
    }
    if (!*row_id) {
      // The post may be one of the author's still waiting for its epoch.
      auto waits = wait_for_held_post(edit.space_id, sender_, crypto::group::SpaceWireEvent{edit});
      if (!waits) {
        return std::unexpected(std::move(waits.error()));
      }
      if (*waits) {
        return std::move(**waits);
      }
    }
    if (!live.value_or(false)) {
      return std::unexpected(permission_denied("Only the original author can edit this message"));
    }
    if (auto written = reseal_text(vault_, **row_id, edit.space_id, edit.channel_id,
                                   text::trim(edit.new_text), edit.timestamp_ms);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    return changed(edit.space_id, "Message edited");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceMessageDelete& deletion) {
    if (deletion.actor_peer_id != sender_) {
      return std::unexpected(permission_denied("Actor mismatch"));
    }
    if (auto material = unlocked(vault_); !material) {
      return std::unexpected(std::move(material.error()));
    }
    auto author = authenticate(vault_, sender_, deletion);
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    if (deletion.target_msg_id.find('@') != std::string::npos) {
      return std::unexpected(invalid_operation("Invalid message id"));
    }
    // The author's own row first; the post that id names here for a moderator.
    auto reached = referenced_row_id(vault_, deletion.target_msg_id, deletion.space_id, deletion.channel_id, sender_);
    if (!reached) {
      return std::unexpected(std::move(reached.error()));
    }
    const std::string row_id = reached->value_or(deletion.target_msg_id);
    auto stored = sql::query_optional(
        vault_.connection(),
        "SELECT sender_peer_id, attachment_id FROM space_messages WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3",
        [](RowReader& row) { return std::pair{row.text(0), row.optional_text(1)}; }, row_id, deletion.space_id,
        deletion.channel_id);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    if (!*stored) {
      // The post may still wait for its epoch: the deletion waits with it.
      // A moderator may delete anybody's post.
      const std::optional<std::string_view> whose =
          is_moderator_or_above(author->role) ? std::nullopt : std::optional<std::string_view>(sender_);
      auto waits = wait_for_held_post(deletion.space_id, whose, crypto::group::SpaceWireEvent{deletion});
      if (!waits) {
        return std::unexpected(std::move(waits.error()));
      }
      if (*waits) {
        return std::move(**waits);
      }
      // Nothing was deleted: never reported as done.
      return std::unexpected(invalid_operation("Message to delete is not stored here"));
    }
    if ((*stored)->first != sender_ && !is_moderator_or_above(author->role)) {
      return std::unexpected(permission_denied("Actor lacks permission to delete this message"));
    }
    auto done = atomically(vault_, "incoming_space_delete", [&] {
      return tombstone(vault_, row_id, deletion.space_id, deletion.channel_id, (*stored)->second);
    });
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    return changed(deletion.space_id, "Message deleted");
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceFileChunk& chunk) {
    // The file of a post that was on its way when its author went still comes whole.
    auto author = authenticate(vault_, sender_, chunk, [&] {
      return late_file_author(vault_, chunk.space_id, sender_, chunk.attachment_id);
    });
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    if (auto own = require_attachment_of_space(vault_, chunk.attachment_id, chunk.space_id); !own) {
      return std::unexpected(std::move(own.error()));
    }
    auto complete = store_incoming_file_chunk(vault_, sender_, chunk.attachment_id, chunk.chunk_index, chunk.total_chunks,
                                              chunk.data_b64);
    if (!complete) {
      return std::unexpected(std::move(complete.error()));
    }
    if (*complete) {
      return changed(chunk.space_id, "Large encrypted attachment reassembled & verified");
    }
    return changed(chunk.space_id, fmt::format("Encrypted file chunk {}/{}", chunk.chunk_index + 1, chunk.total_chunks));
  }

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceHuddleSignal& signal) {
    auto author = authenticate(vault_, sender_, signal);
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    if (auto channel = get_channel_write_policy(vault_, signal.space_id, signal.channel_id); !channel) {
      return std::unexpected(std::move(channel.error()));
    }
    return IncomingEnvelopeOutcome(incoming::HuddleSignalReceived{SpaceHuddleEvent{
        .space_id = signal.space_id,
        .channel_id = signal.channel_id,
        .actor_peer_id = signal.actor_peer_id,
        .actor_name = author->display_name,
        .target_peer_id = signal.target_peer_id,
        .kind = signal.kind,
        .muted = signal.muted,
        .sdp = signal.sdp,
        .candidate_json = signal.candidate_json,
        .timestamp_ms = signal.timestamp_ms}});
  }

 private:
  // Where a post signed at a later epoch waits: checked with the member's
  // key, or, for a sender not a member yet, with the key of the contact the
  // pairwise session authenticated. None when it is not early.
  StoreResult<std::optional<EarlyPlace>> early_post(const crypto::group::GroupCiphertext& ciphertext,
                                                    const SpaceMemberRecord* author) {
    std::optional<crypto::PublicKey32> key;
    if (author != nullptr) {
      key = author->ik_sign_pub;
    } else {
      auto contact = contact_sign_key(vault_, sender_);
      if (!contact) {
        return std::unexpected(std::move(contact.error()));
      }
      key = *contact;
    }
    if (!key) {
      return std::optional<EarlyPlace>{};
    }
    auto early = early_message_place(vault_, ciphertext, *key);
    if (!early && early.error().is<StoreError::SpaceNotFound>()) {
      return std::optional<EarlyPlace>{};  // the member check refuses it
    }
    return early;
  }

  // A post of the current epoch that the author signed under keys that are
  // not this device's (its confirmation tag names others) waits for the
  // next commit.
  StoreResult<std::optional<EarlyPlace>> other_keys_wait_place(const crypto::group::GroupCiphertext& ciphertext,
                                                               const SpaceMemberRecord& author) {
    auto current = get_space_epoch_num(vault_, ciphertext.space_id);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    if (ciphertext.epoch != *current ||
        !crypto::group::verify_message_signature(ciphertext, author.ik_sign_pub)) {
      return std::optional<EarlyPlace>{};
    }
    auto known = sealed_under_keys_held_here(ciphertext);
    if (!known) {
      return std::unexpected(std::move(known.error()));
    }
    if (*known) {
      return std::optional<EarlyPlace>{};
    }
    return std::optional<EarlyPlace>(EarlyPlace{.needs_epoch = *current, .shows_epoch = *current});
  }

  // Whether the post's confirmation tag names no other keys than this
  // device's of its epoch or the one before (or names none): sealed under
  // those and unreadable, it was tampered with or mislabelled.
  StoreResult<bool> sealed_under_keys_held_here(const crypto::group::GroupCiphertext& ciphertext) {
    if (ciphertext.confirmation_tag_short.empty()) {
      return true;
    }
    for (const std::uint64_t epoch : {ciphertext.epoch, ciphertext.epoch - 1}) {
      if (epoch == 0) {
        continue;
      }
      auto state = load_space_epoch(vault_, ciphertext.space_id, epoch);
      if (!state) {
        if (state.error().is<StoreError::Crypto>()) {
          continue;  // no longer kept here
        }
        return std::unexpected(std::move(state.error()));
      }
      if (short_confirmation_tag(*state) == ciphertext.confirmation_tag_short) {
        return true;
      }
    }
    return false;
  }

  // A member's signed post of the current epoch in a channel not stored
  // yet waits for the next commit; one of an earlier epoch is refused.
  StoreResult<std::optional<EarlyPlace>> channel_wait_place(const crypto::group::GroupCiphertext& ciphertext,
                                                            const SpaceMemberRecord& author) {
    auto current = get_space_epoch_num(vault_, ciphertext.space_id);
    if (!current) {
      return std::unexpected(std::move(current.error()));
    }
    if (ciphertext.epoch != *current) {
      return std::optional<EarlyPlace>{};
    }
    if (auto signed_by_author = crypto::group::verify_message_signature(ciphertext, author.ik_sign_pub);
        !signed_by_author) {
      return std::unexpected(StoreError(std::move(signed_by_author.error())));
    }
    return std::optional<EarlyPlace>(EarlyPlace{.needs_epoch = *current, .shows_epoch = *current});
  }

  // The row a reaction lands on: the post its id names in the channel, else
  // the id itself when no other channel's post holds it, so the reaction
  // is there when its post arrives.
  StoreResult<std::string> reaction_target(const crypto::group::SignedSpaceReaction& reaction) {
    if (reaction.target_msg_id.find('@') != std::string::npos) {
      return std::unexpected(invalid_operation("Invalid message id"));
    }
    auto reached =
        referenced_row_id(vault_, reaction.target_msg_id, reaction.space_id, reaction.channel_id, sender_);
    if (!reached) {
      return std::unexpected(std::move(reached.error()));
    }
    if (*reached) {
      return std::move(**reached);
    }
    if (auto placed = require_message_in_channel(vault_, reaction.target_msg_id, reaction.space_id,
                                                 reaction.channel_id);
        !placed) {
      return std::unexpected(std::move(placed.error()));
    }
    return reaction.target_msg_id;
  }

  // An edit or deletion of a post not stored waits behind the newest kept
  // post of `whose` (anybody's when absent), and is applied after it. None
  // when no such post waits, or when this is itself a kept change.
  StoreResult<std::optional<IncomingEnvelopeOutcome>> wait_for_held_post(
      const std::string& space_id, std::optional<std::string_view> whose, const crypto::group::SpaceWireEvent& event) {
    if (replaying_) {
      return std::optional<IncomingEnvelopeOutcome>{};
    }
    auto newest = newest_held_post_epoch(vault_, space_id, whose);
    if (!newest) {
      return std::unexpected(std::move(newest.error()));
    }
    if (!*newest) {
      return std::optional<IncomingEnvelopeOutcome>{};
    }
    // It shows no epoch of its own, so it raises no status.
    auto kept = hold_space_event(vault_, space_id, sender_, EarlyPlace{.needs_epoch = **newest, .shows_epoch = 0},
                                 HeldKind::Change, transport_, event);
    if (!kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (*kept != Held::Kept) {
      auto refused = refused_for_room(space_id, *kept);
      if (!refused) {
        return std::unexpected(std::move(refused.error()));
      }
      return std::optional<IncomingEnvelopeOutcome>(std::move(*refused));
    }
    if (auto released = release_change_with_its_post(vault_, space_id, whose, **newest); !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::optional<IncomingEnvelopeOutcome>(
        incoming::SpaceChanged{space_id, "Change kept until its message arrives"});
  }

  StoreResult<IncomingEnvelopeOutcome> hold(const std::string& space_id, EarlyPlace place, HeldKind kind,
                                            const crypto::group::SpaceWireEvent& event) {
    auto kept = hold_space_event(vault_, space_id, sender_, place, kind, transport_, event);
    if (!kept) {
      return std::unexpected(std::move(kept.error()));
    }
    if (*kept != Held::Kept) {
      return refused_for_room(space_id, *kept);
    }
    auto current = get_space_epoch_num(vault_, space_id);
    if (current && place.shows_epoch <= *current) {
      if (kind == HeldKind::Commit) {
        return changed(space_id, fmt::format("A change made on another state of Epoch #{} waits for the race to settle",
                                             place.needs_epoch));
      }
      return changed(space_id, "Message kept until its channel arrives");
    }
    return changed(space_id, epoch_behind_summary(place.shows_epoch));
  }

  // An event without room is refused for good, never left to come again
  // ahead of what follows it: a member's is taken and told of (the
  // workspace counts it), a non-member's is refused.
  StoreResult<IncomingEnvelopeOutcome> refused_for_room(const std::string& space_id, Held refusal) const {
    if (refusal == Held::NoRoomForNonMember) {
      return std::unexpected(invalid_operation("No room to keep another early event of a non-member"));
    }
    return changed(space_id,
                   fmt::format("An event from {} came before its key change and found no room to wait", sender_));
  }

  static StoreResult<IncomingEnvelopeOutcome> changed(const std::string& space_id, std::string summary) {
    return IncomingEnvelopeOutcome(incoming::SpaceChanged{space_id, std::move(summary)});
  }

  ChatVault& vault_;
  std::string sender_;
  std::string_view transport_;
  bool replaying_ = false;
};

// The epoch a commit shows: the one it opens, or the one it was made in.
std::uint64_t shown_epoch(const crypto::group::SignedSpaceCommit& commit) {
  return std::visit(
      [&](const auto& change) -> std::uint64_t {
        if constexpr (requires { change.next_epoch; }) {
          return change.next_epoch;
        } else {
          return commit.base_epoch;
        }
      },
      commit.action.value);
}

// A refused commit may come from the workspace a kept invitation describes,
// which has moved on: signed by a member of that invitation's list whose
// role there allows it, it tells the invitation so (see
// space_refused_invitations.hpp), and the page hears of it. A post claims
// nothing here: any member can sign one.
std::optional<IncomingEnvelopeOutcome> note_for_kept_invitations(ChatVault& vault, std::string_view sender,
                                                                 const crypto::group::SpaceWireEvent& event) {
  const auto* commit = std::get_if<crypto::group::SignedSpaceCommit>(&event.value);
  if (commit == nullptr || commit->actor_peer_id != sender) {
    return std::nullopt;
  }
  auto outdated = note_epoch_shown_to_kept_invitations(
      vault, commit->space_id, sender, shown_epoch(*commit),
      [&](const SpaceMemberRecord& author, const std::vector<SpaceMemberRecord>& members) {
        if (!commit->verify(author.ik_sign_pub)) {
          return false;
        }
        auto allowed = authorize_commit(author, commit->action, members);
        return allowed || allowed.error().is<StoreError::ContactNotFound>();
      });
  if (!outdated || !*outdated) {
    return std::nullopt;
  }
  return IncomingEnvelopeOutcome(
      incoming::SpaceChanged{commit->space_id, "A kept invitation to this workspace is out of date"});
}

}  // namespace

StoreResult<IncomingEnvelopeOutcome> process_incoming_space_event(ChatVault& vault, std::string_view sender,
                                                                  const crypto::group::SpaceWireEvent& event,
                                                                  std::string_view transport) {
  if (auto settled = erase_settled_removals(vault); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  auto outcome = std::visit(EventApplier(vault, sender, transport), event.value);
  // Only a refusal for who signed it, never a passing failure.
  if (!outcome && (outcome.error().is<StoreError::PermissionDenied>() || outcome.error().is<StoreError::Crypto>())) {
    if (auto noted = note_for_kept_invitations(vault, sender, event)) {
      return std::move(*noted);
    }
  }
  if (!outcome) {
    return outcome;
  }
  if (!outcome) {
    return outcome;
  }
  if (auto* change = std::get_if<incoming::SpaceChanged>(&*outcome)) {
    auto due = has_due_held_events(vault, change->space_id);
    if (!due) {
      return std::unexpected(std::move(due.error()));
    }
    change->held_events_due = *due;
  }
  return outcome;
}

StoreResult<ReleasedHeldEvents> release_due_space_events(ChatVault& vault, std::string_view space_id,
                                                         std::size_t max_events) {
  if (auto material = unlocked(vault); !material) {
    return std::unexpected(std::move(material.error()));
  }
  return atomically(vault, "release_held_space_events", [&]() -> StoreResult<ReleasedHeldEvents> {
    ReleasedHeldEvents released;
    for (std::size_t taken = 0; taken < max_events; ++taken) {
      auto held = take_due_space_event(vault, space_id);
      if (!held) {
        return std::unexpected(std::move(held.error()));
      }
      if (!*held) {
        break;
      }
      auto replayed = atomically(vault, "release_held_space_event", [&] {
        return std::visit(EventApplier(vault, (*held)->sender, (*held)->transport, /*replaying=*/true),
                          (*held)->event.value);
      });
      if (replayed) {
        if (auto* stored = std::get_if<incoming::SpaceMessageStored>(&*replayed)) {
          released.messages.push_back(std::move(stored->message));
        }
      } else if (replayed.error().is<StoreError::ChannelNotFound>()) {
        if (auto kept = keep_held_event_again(vault, space_id, **held); !kept) {
          return std::unexpected(std::move(kept.error()));
        }
      }
    }
    if (auto refreshed = refresh_epoch_seen_ahead(vault, space_id); !refreshed) {
      return std::unexpected(std::move(refreshed.error()));
    }
    auto more = has_due_held_events(vault, space_id);
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    released.more_due = *more;
    return released;
  });
}

}  // namespace quorvane::store::space
