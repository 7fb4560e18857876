/*
 * Keeps the voice messages of one context by id and decides which of them takes the single pending
 * place. admit_voice_delivery enters a message; from then on changes of state go through
 * mark_voice_delivery, which counts the outcome and frees the pending or speaking place. Finished
 * entries stay in the book, where they still expose repeats, until a full book makes room. The
 * functions take the time from the caller and lock nothing themselves.
 */
#include "voice/delivery_book.hpp"

#include <vector>

namespace zv::voice {
namespace {

void bump(std::uint64_t& counter) { counter = saturating_add(counter); }

bool is_finished_state(DeliveryState state) {
    return state == DeliveryState::delivered || state == DeliveryState::expired || state == DeliveryState::cancelled;
}

// Looks at finished entries too, so a message already spoken or cancelled still blocks its repeat.
// One match in id, digest or related id is enough; a related id missing on either side matches
// nothing.
bool is_duplicate(const VoiceDelivery& book, const VoiceMessage& message) {
    for (const auto& [id, entry] : book.entries) {
        const VoiceMessage& held = *entry.message;
        if (id == message.message_id || held.digest == message.digest) return true;
        if (held.related_id && message.related_id && *held.related_id == *message.related_id) return true;
    }
    return false;
}

void prune_finished(VoiceDelivery& book, core::MonotonicTime now) {
    for (auto it = book.entries.begin(); it != book.entries.end();) {
        // A finished entry whose deadline is still ahead is kept, because a repeat of it could
        // still arrive in time. A deadline equal to `now` counts as past.
        if (is_finished_state(it->second.state) && it->second.message->deadline <= now) {
            it = book.entries.erase(it);
        } else {
            ++it;
        }
    }
}

// The new message loses its place to the waiting one.
bool loses_to(const VoiceDelivery& book, const VoiceMessage& waiting, const VoiceMessage& fresh) {
    // The tests are ranked: a waiting reply beats a fresh callout under replies_first even if the
    // callout is urgent. If neither of the first two applies, the later creation time wins, and a
    // tie goes to the fresh message.
    if (book.replies_first && !waiting.is_callout() && fresh.is_callout()) return true;
    if (waiting.urgent && !fresh.urgent) return true;
    return waiting.created_at > fresh.created_at;
}

}  // namespace

// A finished state is final: a second mark changes neither the state nor the counts. The two
// places are freed even if the id has no open entry.
void mark_voice_delivery(VoiceDelivery& book, std::string_view message_id, DeliveryState state) {
    const auto it = book.entries.find(message_id);
    if (it != book.entries.end() &&
        (it->second.state == DeliveryState::waiting || it->second.state == DeliveryState::speaking)) {
        switch (state) {
            case DeliveryState::delivered: bump(book.counts.delivered); break;
            case DeliveryState::expired: bump(book.counts.expired); break;
            case DeliveryState::cancelled: bump(book.counts.cancelled); break;
            default: break;
        }
        it->second.state = state;
    }
    // The reset destroys the stored string while message_id is still needed below. Callers must
    // therefore pass a view of a copy, never of book.pending_id itself.
    if (book.pending_id == message_id) book.pending_id.reset();
    if (book.speaking_id == message_id) book.speaking_id.reset();
}

// Must run before the message is marked, since it records only callouts that are still waiting.
// When the list is full the oldest record makes way.
void record_missed_delivery(VoiceDelivery& book, std::string_view message_id, bool superseded) {
    const auto it = book.entries.find(message_id);
    if (it == book.entries.end() || it->second.state != DeliveryState::waiting || !it->second.message->is_callout()) {
        return;
    }
    if (book.missed.size() >= kMissedCapacity) book.missed.pop_front();
    book.missed.push_back(MissedDelivery{std::string(message_id), superseded});
}

Admission admit_voice_delivery(VoiceDelivery& book, const SharedVoiceMessage& message, std::uint64_t context_generation,
                               core::MonotonicTime now, bool auto_read) {
    // The book, the caller and the message must agree on the generation. A call that fails here
    // leaves the counts alone.
    if (!message || !book.active || book.context_generation != context_generation ||
        book.context_generation != message->binding_generation) {
        return Admission::not_admitted;
    }
    // Comes before the capacity test, so a repeat counts as a duplicate even when the book is
    // full.
    if (is_duplicate(book, *message)) {
        bump(book.counts.duplicates);
        return Admission::not_admitted;
    }
    if (book.entries.size() >= kBookCapacity) {
        prune_finished(book, now);
        if (book.entries.size() >= kBookCapacity) {
            bump(book.counts.capacity_rejections);
            return Admission::refused;
        }
    }
    const std::string& id = message->message_id;
    // The entry goes in before the tests below, so a message that is never spoken still takes up
    // capacity and exposes its repeats.
    book.entries.insert_or_assign(id, DeliveryEntry{message, DeliveryState::waiting});
    bump(book.counts.admitted);

    if (now < message->created_at) {
        mark_voice_delivery(book, id, DeliveryState::cancelled);
        return Admission::waiting;
    }
    // The deadline itself is already too late.
    if (now >= message->deadline) {
        mark_voice_delivery(book, id, DeliveryState::expired);
        return Admission::not_spoken;
    }
    if (!auto_read || message->speak_marker != kAutoSpeakable) {
        mark_voice_delivery(book, id, DeliveryState::cancelled);
        return Admission::not_spoken;
    }
    if (!book.pending_id) {
        book.pending_id = id;
        return Admission::waiting;
    }
    // The waiting message is always in the book: it leaves the pending place
    // whenever its entry is marked.
    const std::string waiting_id = *book.pending_id;
    const VoiceMessage& waiting = *book.entries.at(waiting_id).message;
    if (loses_to(book, waiting, *message)) {
        // Recorded first, while the new entry is still waiting; after the mark it would be passed
        // over.
        record_missed_delivery(book, id, true);
        mark_voice_delivery(book, id, DeliveryState::cancelled);
        return Admission::refused;
    }
    record_missed_delivery(book, waiting_id, true);
    // This mark also clears pending_id, which is why waiting_id is a copy.
    mark_voice_delivery(book, waiting_id, DeliveryState::cancelled);
    book.pending_id = id;
    return Admission::waiting;
}

// The time window includes its start but not its end. With creation at 10 and deadline at 20, 9 is
// not_yet_current, 10 to 19 are current and 20 is past_deadline. A generation mismatch wins over
// all of these.
DeliveryCheck classify_voice_delivery(bool book_active, std::uint64_t book_generation, const VoiceMessage& message,
                                      std::uint64_t context_generation, core::MonotonicTime now) {
    if (!book_active || book_generation != context_generation || message.binding_generation != context_generation) {
        return DeliveryCheck::other_generation;
    }
    if (now < message.created_at) return DeliveryCheck::not_yet_current;
    if (now < message.deadline) return DeliveryCheck::current;
    return DeliveryCheck::past_deadline;
}

DeliveryCheck finish_voice_delivery(VoiceDelivery& book, std::string_view message_id, std::uint64_t context_generation,
                                    core::MonotonicTime now) {
    const auto it = book.entries.find(message_id);
    if (it == book.entries.end()) return DeliveryCheck::unknown;
    const DeliveryCheck check =
        classify_voice_delivery(book.active, book.context_generation, *it->second.message, context_generation, now);
    switch (check) {
        case DeliveryCheck::current:
            // Only the message in the speaking place can be delivered; an empty place compares
            // unequal to every id. Expiry below has no such condition.
            if (book.speaking_id != message_id) return DeliveryCheck::unknown;
            mark_voice_delivery(book, message_id, DeliveryState::delivered);
            return DeliveryCheck::current;
        case DeliveryCheck::past_deadline: mark_voice_delivery(book, message_id, DeliveryState::expired); return check;
        default: return check;
    }
}

// The result tells whether the speaking message was cancelled, not whether anything was:
// cancelling a waiting callout returns false.
bool cancel_voice_delivery(VoiceDelivery& book, std::string_view message_id, std::uint64_t context_generation,
                           bool allow_speaking) {
    if (!book.active || book.context_generation != context_generation) return false;
    const auto it = book.entries.find(message_id);
    if (it == book.entries.end() || !it->second.message->is_callout()) return false;
    const DeliveryState state = it->second.state;
    if (state != DeliveryState::waiting && !(allow_speaking && state == DeliveryState::speaking)) return false;
    // Must be read before the mark, which clears speaking_id.
    const bool was_speaking = book.speaking_id == message_id;
    mark_voice_delivery(book, message_id, DeliveryState::cancelled);
    return was_speaking;
}

void expire_voice_deliveries(VoiceDelivery& book, core::MonotonicTime now) {
    std::vector<std::string> due;
    for (const auto& [id, entry] : book.entries) {
        if ((entry.state == DeliveryState::waiting || entry.state == DeliveryState::speaking) &&
            entry.message->deadline <= now) {
            due.push_back(id);
        }
    }
    for (const std::string& id : due) {
        // Precedes the mark for the same reason as in admission; a message already speaking
        // expires without a missed record.
        record_missed_delivery(book, id, false);
        mark_voice_delivery(book, id, DeliveryState::expired);
    }
}

// Frees both places but keeps the entries, the counts and the missed list. `pending` is a copy, as
// mark_voice_delivery requires.
void reset_voice_delivery(VoiceDelivery& book) {
    if (const auto pending = book.pending_id) mark_voice_delivery(book, *pending, DeliveryState::cancelled);
    cancel_speaking_delivery(book);
}

void cancel_speaking_delivery(VoiceDelivery& book) {
    if (const auto speaking = book.speaking_id) mark_voice_delivery(book, *speaking, DeliveryState::cancelled);
}

NativeVoiceDeliveryState copy_voice_delivery(const VoiceDelivery& book, bool speaking, core::MonotonicTime now) {
    NativeVoiceDeliveryState copy;
    if (book.active) copy.context_generation = book.context_generation;
    copy.counts = book.counts;
    copy.pending = book.pending_id.has_value();
    copy.speaking = speaking;
    bool prunable = false;
    for (const auto& [id, entry] : book.entries) {
        if (is_finished_state(entry.state) && entry.message->deadline <= now) {
            prunable = true;
            break;
        }
    }
    // A full book with a prunable entry is not reported as full, since the next admission would
    // prune it and find room.
    copy.capacity_reached = book.entries.size() >= kBookCapacity && !prunable;
    return copy;
}

}  // namespace zv::voice
