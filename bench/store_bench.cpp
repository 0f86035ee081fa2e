// What the vault costs: opening an existing file, unlocking with and without
// a passphrase (the real Argon2id cost), sealing + storing and loading +
// opening a ratchet session, which the store adds to every message, and a
// whole direct message on each side: encrypted and recorded by the sender,
// processed end to end by the receiver, and a deletion, whose old pages
// leave the write-ahead log with it. A queued send and a step of the
// background resend are timed beside conversations and backlogs of growing
// length, and a receipt beside a backlog of receipts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/pairwise_testkit.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x3dh.hpp"
#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/kept_envelopes.hpp"
#include "store/message_changes.hpp"
#include "store/outgoing_messages.hpp"
#include "store/pending_receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/sqlite_store.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvane;

// A vault file in a private temporary directory, removed afterwards.
class BenchVaultFile {
 public:
  explicit BenchVaultFile(std::optional<std::string_view> passphrase) {
    auto vault = store::ChatVault::open(path()).value();
    vault.initialize_identity("Bench", passphrase, std::nullopt).value();
  }

  std::filesystem::path path() const { return dir_.path() / "vault.db"; }

 private:
  bench::ScratchDir dir_;
};

// A session that has sent and received, so both chains exist.
crypto::RatchetSession talking_session() {
  const crypto::testing::Party alice_keys;
  const crypto::testing::Party bob_keys;
  const auto bundle = bob_keys.bundle(0);
  const auto initiation = crypto::x3dh_initiate(alice_keys.identity, bundle).value();
  auto alice = crypto::RatchetSession::init_sender("alice", initiation.shared_secret, bundle.spk_pub,
                                                   initiation.associated_data, initiation.header)
                   .value();
  const auto response = crypto::x3dh_respond(bob_keys.identity, bob_keys.signed_prekey,
                                             bob_keys.one_time_prekey(initiation.header.opk_id), initiation.header)
                            .value();
  auto bob = crypto::RatchetSession::init_receiver("bob", response.shared_secret, bob_keys.signed_prekey,
                                                   response.associated_data);
  bob.decrypt(alice.encrypt(std::vector<std::uint8_t>{1}).value()).value();
  alice.decrypt(bob.encrypt(std::vector<std::uint8_t>{2}).value()).value();
  return alice;
}

void BM_OpenExistingVault(benchmark::State& state) {
  const BenchVaultFile file(std::nullopt);
  for (auto _ : state) {
    auto vault = store::ChatVault::open(file.path());
    benchmark::DoNotOptimize(vault);
  }
}
BENCHMARK(BM_OpenExistingVault);

void BM_UnlockWithPassphrase(benchmark::State& state) {
  const BenchVaultFile file("bench passphrase");
  auto vault = store::ChatVault::open(file.path()).value();
  for (auto _ : state) {
    auto summary = vault.unlock("bench passphrase");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_UnlockWithPassphrase)->Unit(benchmark::kMillisecond);

void BM_UnlockWithoutPassphrase(benchmark::State& state) {
  const BenchVaultFile file(std::nullopt);
  auto vault = store::ChatVault::open(file.path()).value();
  for (auto _ : state) {
    auto summary = vault.unlock(std::nullopt);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_UnlockWithoutPassphrase)->Unit(benchmark::kMicrosecond);

void BM_SaveSession(benchmark::State& state) {
  const BenchVaultFile file(std::nullopt);
  auto vault = store::ChatVault::open(file.path()).value();
  vault.unlock(std::nullopt).value();
  const crypto::RatchetSession session = talking_session();
  for (auto _ : state) {
    auto saved = vault.save_session("quor_0123456789abcdef01234567", session, nullptr);
    benchmark::DoNotOptimize(saved);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMicrosecond);

void BM_LoadSession(benchmark::State& state) {
  const BenchVaultFile file(std::nullopt);
  auto vault = store::ChatVault::open(file.path()).value();
  vault.unlock(std::nullopt).value();
  const crypto::RatchetSession session = talking_session();
  vault.save_session("quor_0123456789abcdef01234567", session, &session).value();
  for (auto _ : state) {
    auto loaded = vault.load_session("quor_0123456789abcdef01234567");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMicrosecond);

// Two unlocked vault files whose owners have exchanged one message each
// way, so both hold a session that has sent and received.
class TalkingVaults {
 public:
  TalkingVaults()
      : sender_file_(std::nullopt),
        receiver_file_(std::nullopt),
        sender_(store::ChatVault::open(sender_file_.path()).value()),
        receiver_(store::ChatVault::open(receiver_file_.path()).value()) {
    sender_id_ = sender_.unlock(std::nullopt).value().peer_id;
    receiver_id_ = receiver_.unlock(std::nullopt).value().peer_id;
    store::upsert_contact_from_bundle(sender_, receiver_.build_public_bundle(true).value(), std::nullopt).value();
    store::process_incoming_envelope(receiver_, send(sender_, receiver_id_), "relay").value();
    store::process_incoming_envelope(sender_, send(receiver_, sender_id_), "relay").value();
  }

  // A message that went out (recorded as sent over the relay).
  static crypto::WireEnvelope send(store::ChatVault& from, const std::string& to) {
    return store::encrypt_outgoing_dm_rich(from, to, kText, std::nullopt, std::nullopt, "relay").value().envelope.value();
  }
  // The relay confirms every message the sender queued, which makes room
  // for the next ones to be sealed.
  void confirm_all_queued() {
    (void)sender_.connection().exec("UPDATE messages SET delivery_state = 'sent_via_relay' "
                                    "WHERE delivery_state = 'encrypted_local'");
  }

  static constexpr std::string_view kText = "A message of an ordinary length, about as long as most people write.";

  // The receiver keeps the keys of `count` messages it has not received:
  // they were sent, and later ones arrived first.
  void leave_unreceived(std::size_t count) {
    while (count > 0) {
      const std::size_t gap = std::min<std::size_t>(count, crypto::RatchetSession::kMaxSkip);
      for (std::size_t i = 0; i < gap; ++i) {
        send(sender_, receiver_id_);
      }
      store::process_incoming_envelope(receiver_, send(sender_, receiver_id_), "relay").value();
      count -= gap;
    }
  }

  // A conversation of `count` messages already exchanged, half each way,
  // none of them waiting for a road.
  void add_history(std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        send(sender_, receiver_id_);
      } else {
        store::process_incoming_envelope(sender_, send(receiver_, sender_id_), "relay").value();
      }
    }
  }

  store::ChatVault& sender() { return sender_; }
  store::ChatVault& receiver() { return receiver_; }
  const std::string& receiver_id() const { return receiver_id_; }

 private:
  BenchVaultFile sender_file_;
  BenchVaultFile receiver_file_;
  store::ChatVault sender_;
  store::ChatVault receiver_;
  std::string sender_id_;
  std::string receiver_id_;
};

// A send as the page makes it: queued, sealed and kept until the relay
// confirms it (confirmed in batches outside the timing, as the relay would).
void BM_EncryptAndRecordOutgoingMessage(benchmark::State& state) {
  TalkingVaults vaults;
  std::int64_t queued = 0;
  for (auto _ : state) {
    if (++queued == store::kMaxKeptMessageEnvelopes) {
      state.PauseTiming();
      vaults.confirm_all_queued();
      queued = 1;
      state.ResumeTiming();
    }
    auto sent = store::encrypt_outgoing_dm_rich(vaults.sender(), vaults.receiver_id(), TalkingVaults::kText,
                                                std::nullopt, std::nullopt, "local");
    if (!sent || !sent->envelope) {
      state.SkipWithError("not sealed");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptAndRecordOutgoingMessage)->Unit(benchmark::kMicrosecond);

// A queued send, as the page makes it, beside a conversation of the
// argument's length: the check for room among the envelopes kept for the
// contact and the listing of what waits must cost what waits, not what the
// conversation holds. Confirmed in batches outside the timing.
void BM_QueuedSendBesideHistory(benchmark::State& state) {
  TalkingVaults vaults;
  vaults.add_history(state.range(0));
  std::int64_t queued = 0;
  for (auto _ : state) {
    if (++queued == store::kMaxKeptMessageEnvelopes) {
      state.PauseTiming();
      vaults.confirm_all_queued();
      queued = 1;
      state.ResumeTiming();
    }
    auto sent = store::encrypt_outgoing_dm_rich(vaults.sender(), vaults.receiver_id(), TalkingVaults::kText,
                                                std::nullopt, std::nullopt, "local");
    if (!sent || !sent->envelope) {
      state.SkipWithError("not sealed");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuedSendBesideHistory)->Arg(0)->Arg(2000)->Arg(10000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// One step of the background resend beside a conversation of the first
// argument's length while the second's count of messages waits (past the
// envelopes kept for the contact, the rest wait to be sealed): the queue
// listed as a pass lists it, and its oldest message sealed again from
// scratch (its kept envelope dropped outside the timing), which looks at
// the contact's room first.
void BM_ResendStepBesideHistory(benchmark::State& state) {
  TalkingVaults vaults;
  vaults.add_history(state.range(0));
  for (std::int64_t i = 0; i < state.range(1); ++i) {
    store::encrypt_outgoing_dm_rich(vaults.sender(), vaults.receiver_id(), TalkingVaults::kText, std::nullopt,
                                    std::nullopt, "local")
        .value();
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)vaults.sender().connection().exec("UPDATE messages SET kept_envelope_ciphertext = NULL "
                                            "WHERE id = (SELECT id FROM messages WHERE delivery_state = "
                                            "'encrypted_local' ORDER BY sent_at_ms, rowid LIMIT 1)");
    state.ResumeTiming();
    auto listed = store::list_pending_outgoing_dms(vaults.sender(), 25);
    if (!listed || listed->empty()) {
      state.SkipWithError("nothing listed");
      break;
    }
    auto resealed = store::reencrypt_dm_with_chunks_for_retry(vaults.sender(), listed->front().peer_id,
                                                              listed->front().message_id);
    if (!resealed || !resealed->envelope) {
      state.SkipWithError("not sealed");
      break;
    }
    benchmark::DoNotOptimize(resealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResendStepBesideHistory)
    ->ArgNames({"history", "waiting"})
    ->Args({0, 150})
    ->Args({2000, 150})
    ->Args({10000, 150})
    ->Args({0, 2000})
    ->Args({0, 5000})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// A delivery receipt sealed while the argument's count of receipts to the
// same contact waits (a fast talker's messages all answered at once): the
// room check must read only the receipts that keep an envelope. Its kept
// envelope is dropped outside the timing, so each round seals afresh.
void BM_ReceiptBesideWaitingReceipts(benchmark::State& state) {
  TalkingVaults vaults;
  const std::string sender_id = vaults.sender().require_unlocked().value()->peer_id;
  std::optional<store::PendingReceipt> first;
  for (std::int64_t i = 0; i <= state.range(0); ++i) {
    auto kept = store::keep_receipt(vaults.receiver(), sender_id, fmt::format("answered-{}", i),
                                    store::ReceiptKind::Delivered);
    if (!first) first = kept.value();
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)vaults.receiver().connection().exec("UPDATE pending_receipts SET kept_envelope_ciphertext = NULL");
    state.ResumeTiming();
    auto sealed = store::encrypt_pending_receipt(vaults.receiver(), *first);
    if (!sealed || !*sealed) {
      state.SkipWithError("not sealed");
      break;
    }
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptBesideWaitingReceipts)->Arg(0)->Arg(2000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// With the argument, the receiver keeps that many keys of messages that never
// came (lost, or sent again under new numbers): up to 2000 after long use.
void BM_ProcessIncomingMessage(benchmark::State& state) {
  TalkingVaults vaults;
  vaults.leave_unreceived(static_cast<std::size_t>(state.range(0)));
  // Envelopes are made in batches outside the timing, in sending order.
  constexpr std::size_t kBatch = 256;
  std::vector<crypto::WireEnvelope> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (std::size_t i = 0; i < kBatch; ++i) {
        batch.push_back(TalkingVaults::send(vaults.sender(), vaults.receiver_id()));
      }
      next = 0;
      state.ResumeTiming();
    }
    auto outcome = store::process_incoming_envelope(vaults.receiver(), batch[next++], "relay");
    if (!outcome) {
      state.SkipWithError("processing failed");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessIncomingMessage)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A delete for everyone of an own message, with the truncating checkpoint
// that takes the old pages out of the write-ahead log. The argument is the
// number of messages recorded since the previous deletion: the checkpoint
// copies what they wrote to the log back into the file.
void BM_DeleteForEveryone(benchmark::State& state) {
  TalkingVaults vaults;
  for (auto _ : state) {
    state.PauseTiming();
    std::string id;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      id = store::encrypt_outgoing_dm_rich(vaults.sender(), vaults.receiver_id(), TalkingVaults::kText,
                                           std::nullopt, std::nullopt, "relay")
               .value()
               .message.id;
    }
    state.ResumeTiming();
    auto deleted = store::delete_dm_message(vaults.sender(), vaults.receiver_id(), id);
    if (!deleted) {
      state.SkipWithError("deletion failed");
      break;
    }
    benchmark::DoNotOptimize(deleted);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeleteForEveryone)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
