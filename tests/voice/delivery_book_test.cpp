/*
 * Exercises the bookkeeping for voice messages from admission to their end, with a fake clock
 * supplying the time. An admitted message gets an entry, and at most one waiting message is named
 * by pending_id; a message that is displaced or expires while waiting moves to the missed list.
 * Finishing and cancelling then act on entries by id and generation. The tests move an entry to
 * speaking by hand, because the functions called here do not do so. Counters are checked next to
 * the states, so a change to one has to keep the other in step.
 */
#include "voice/delivery_book.hpp"

#include <gtest/gtest.h>

#include "host_test_objects.hpp"

namespace zv::voice {
namespace {

using testing::test_message;
using namespace std::chrono_literals;

// An active book at generation 7 with its own clock. Messages from the shared helper must carry
// generation 7 as well, or admission would turn them away.
struct Book {
    core::FakeClock clock;
    VoiceDelivery book;
    Book() {
        book.active = true;
        book.context_generation = 7;
    }
    core::MonotonicTime now() const { return clock.monotonic_now(); }
    // A larger created_ago means an older message, which is what the contest for the waiting place
    // compares. The result is const, so tests that need other fields changed make a mutable copy
    // first.
    SharedVoiceMessage message(std::string id, std::chrono::seconds created_ago = 1s, bool urgent = false) {
        auto message = test_message(std::move(id), now());
        message.created_at = now() - created_ago;
        message.urgent = urgent;
        return std::make_shared<const VoiceMessage>(message);
    }
    // Passes 7 as the caller's generation. A test that needs a different one calls
    // admit_voice_delivery directly.
    Admission admit(const SharedVoiceMessage& message, bool auto_read = true) {
        return admit_voice_delivery(book, message, 7, now(), auto_read);
    }
    // Throws when the id has no entry, so reading a state also proves that the message was
    // recorded.
    DeliveryState state(const std::string& id) const { return book.entries.at(id).state; }
};

TEST(DeliveryBook, TheSameCalloutTwiceCountsOneAdmissionAndOneDuplicate) {
    Book b;
    auto first = b.message("a");
    // Copying keeps the digest, so a new id alone does not make the callout new.
    auto again = std::make_shared<VoiceMessage>(*first);
    again->message_id = "b";  // another id, the same digest
    EXPECT_EQ(b.admit(first), Admission::waiting);
    EXPECT_EQ(b.admit(again), Admission::not_admitted);
    auto related = std::make_shared<VoiceMessage>(*b.message("c"));
    // Two messages with different ids but the same related_id count as one, so the second is a
    // duplicate.
    related->related_id = "question";
    auto related_again = std::make_shared<VoiceMessage>(*b.message("d"));
    related_again->related_id = "question";
    EXPECT_EQ(b.admit(related), Admission::waiting);
    EXPECT_EQ(b.admit(related_again), Admission::not_admitted);
    // "a" and "c" were admitted; "b" and "d" were the duplicates.
    EXPECT_EQ(b.book.counts.admitted, 2U);
    EXPECT_EQ(b.book.counts.duplicates, 2U);
}

TEST(DeliveryBook, OtherGenerationsAndAnInactiveBookAdmitNothing) {
    Book b;
    auto message = std::make_shared<VoiceMessage>(*b.message("a"));
    // The generation is checked on both sides: first the message differs from the book, then the
    // caller does.
    message->binding_generation = 8;
    EXPECT_EQ(b.admit(message), Admission::not_admitted);
    EXPECT_EQ(admit_voice_delivery(b.book, b.message("b"), 8, b.now(), true), Admission::not_admitted);
    b.book.active = false;
    EXPECT_EQ(b.admit(b.message("c")), Admission::not_admitted);
    // These rejections leave no entry, while a message that loses the contest for the waiting
    // place is still recorded as cancelled.
    EXPECT_TRUE(b.book.entries.empty());
}

TEST(DeliveryBook, UrgencyAndAgeDecideWhichMessageWaits) {
    {
        Book b;  // an urgent call-out created later displaces a waiting plain one
        EXPECT_EQ(b.admit(b.message("plain", 5s)), Admission::waiting);
        EXPECT_EQ(b.admit(b.message("urgent", 1s, true)), Admission::waiting);
        EXPECT_EQ(b.book.pending_id, "urgent");
        EXPECT_EQ(b.state("plain"), DeliveryState::cancelled);
        ASSERT_EQ(b.book.missed.size(), 1U);
        // The second member is true for a displaced message and false for one that expired, as the
        // expiry test below shows.
        EXPECT_EQ(b.book.missed.front(), (MissedDelivery{"plain", true}));
    }
    {
        Book b;  // the reverse order keeps the urgent one waiting
        EXPECT_EQ(b.admit(b.message("urgent", 5s, true)), Admission::waiting);
        EXPECT_EQ(b.admit(b.message("plain", 1s)), Admission::refused);
        EXPECT_EQ(b.book.pending_id, "urgent");
        // Refused means it lost the contest, not that it was ignored: the entry exists and is
        // cancelled.
        EXPECT_EQ(b.state("plain"), DeliveryState::cancelled);
    }
    {
        Book b;  // an urgent message created before the waiting one loses even so
        EXPECT_EQ(b.admit(b.message("plain", 1s)), Admission::waiting);
        EXPECT_EQ(b.admit(b.message("urgent", 5s, true)), Admission::refused);
        EXPECT_EQ(b.book.pending_id, "plain");
    }
    {
        Book b;  // equal creation instants: the newer admission wins
        EXPECT_EQ(b.admit(b.message("first", 2s)), Admission::waiting);
        EXPECT_EQ(b.admit(b.message("second", 2s)), Admission::waiting);
        EXPECT_EQ(b.book.pending_id, "second");
        EXPECT_EQ(b.book.counts.cancelled, 1U);
    }
    {
        Book b;  // with replies first, a call-out never displaces a waiting reply
        b.book.replies_first = true;
        auto reply = std::make_shared<VoiceMessage>(*b.message("reply", 5s));
        // Origin 0 marks a reply; the helper's messages are call-outs.
        reply->origin = 0;
        EXPECT_EQ(b.admit(reply), Admission::waiting);
        // By age alone the call-out would win, being 1 s old against 5 s, so the refusal comes
        // from replies_first.
        EXPECT_EQ(b.admit(b.message("callout", 1s)), Admission::refused);
        EXPECT_EQ(b.book.pending_id, "reply");
    }
}

TEST(DeliveryBook, AMessageThatExpiresWhileWaitingIsMissedAndCountedExpired) {
    Book b;
    EXPECT_EQ(b.admit(b.message("a")), Admission::waiting);
    b.clock.advance(31s);
    // The fake clock reaches the book through this argument, so advancing it changes no entry
    // until this call.
    expire_voice_deliveries(b.book, b.now());
    EXPECT_EQ(b.state("a"), DeliveryState::expired);
    EXPECT_EQ(b.book.counts.expired, 1U);
    EXPECT_FALSE(b.book.pending_id.has_value());
    ASSERT_EQ(b.book.missed.size(), 1U);
    EXPECT_EQ(b.book.missed.front(), (MissedDelivery{"a", false}));
}

TEST(DeliveryBook, TheSeventeenthMissedMessagePushesOutTheOldest) {
    Book b;
    // Each newcomer displaces the one before, so m0 to m15 enter the missed list in order and fill
    // it with sixteen.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(b.admit(b.message("m" + std::to_string(i), 1s)), Admission::waiting);
        b.clock.advance(1ms);  // the next one is newer and displaces it
    }
    // Sixteen were displaced; the last one waits. Expire it too.
    b.clock.advance(40s);
    expire_voice_deliveries(b.book, b.now());
    // The expired m16 is the seventeenth, so m0 drops off the front and m1 becomes the oldest
    // kept.
    ASSERT_EQ(b.book.missed.size(), kMissedCapacity);
    EXPECT_EQ(b.book.missed.front().message_id, "m1");
    EXPECT_EQ(b.book.missed.back(), (MissedDelivery{"m16", false}));
}

TEST(DeliveryBook, AFullBookMakesRoomOnlyFromFinishedEntriesPastTheirDeadline) {
    Book b;
    // 256 entries fill the book exactly. They are finished but keep their place while their
    // deadline lies ahead.
    for (int i = 0; i < 256; ++i) {
        auto message = std::make_shared<VoiceMessage>(*b.message("m" + std::to_string(i)));
        message->speak_marker = 0;  // admitted and finished at once
        // Gives m0 alone an early deadline, which makes it the one entry that can be removed after
        // the clock moves 2 s.
        if (i == 0) message->deadline = b.now() + 1s;
        EXPECT_EQ(b.admit(message), Admission::not_spoken);
    }
    EXPECT_TRUE(copy_voice_delivery(b.book, false, b.now()).capacity_reached);  // nothing has passed its deadline
    b.clock.advance(2s);
    // Admission itself makes the room: m0 goes, "fresh" takes its place, and the size stays at
    // 256.
    EXPECT_EQ(b.admit(b.message("fresh")), Admission::waiting);
    EXPECT_FALSE(b.book.entries.contains("m0"));
    EXPECT_EQ(b.book.entries.size(), 256U);

    // Nothing can leave now, because "fresh" is still waiting and the finished entries are before
    // their deadlines. This refusal is for lack of room, so it has its own counter.
    EXPECT_EQ(b.admit(b.message("refused")), Admission::refused);
    EXPECT_EQ(b.book.counts.capacity_rejections, 1U);
    EXPECT_TRUE(copy_voice_delivery(b.book, false, b.now()).capacity_reached);
}

TEST(DeliveryBook, WithAutomaticReadingOffEveryMessageIsAdmittedAndCancelled) {
    Book b;
    // The entry is made and counted, then cancelled in the same call, so it never becomes the
    // pending message.
    EXPECT_EQ(b.admit(b.message("a"), false), Admission::not_spoken);
    EXPECT_EQ(b.admit(b.message("b"), false), Admission::not_spoken);
    EXPECT_EQ(b.book.counts.admitted, 2U);
    EXPECT_EQ(b.book.counts.cancelled, 2U);
    EXPECT_FALSE(b.book.pending_id.has_value());
}

TEST(DeliveryBook, MessagesNotYetCurrentOrPastTheirDeadline) {
    Book b;
    auto future = std::make_shared<VoiceMessage>(*b.message("future"));
    future->created_at = b.now() + 1s;
    // The admission result does not tell the message's fate here: it says waiting, while the entry
    // is already cancelled. Read the entry's state to know.
    EXPECT_EQ(b.admit(future), Admission::waiting);
    EXPECT_EQ(b.state("future"), DeliveryState::cancelled);
    auto past = std::make_shared<VoiceMessage>(*b.message("past"));
    // A deadline equal to the current time already counts as passed.
    past->deadline = b.now();
    EXPECT_EQ(b.admit(past), Admission::not_spoken);
    EXPECT_EQ(b.state("past"), DeliveryState::expired);
}

TEST(DeliveryBook, FinishingAndCancellingFollowTheSpokenMessage) {
    Book b;
    EXPECT_EQ(finish_voice_delivery(b.book, "nobody", 7, b.now()), DeliveryCheck::unknown);
    EXPECT_EQ(b.admit(b.message("a")), Admission::waiting);
    // The entry is still waiting, yet the answer is about the generation, so that is checked
    // before whether the message is being spoken.
    EXPECT_EQ(finish_voice_delivery(b.book, "a", 8, b.now()), DeliveryCheck::other_generation);
    EXPECT_EQ(finish_voice_delivery(b.book, "a", 7, b.now()), DeliveryCheck::unknown);  // not being spoken
    // Plays the step from waiting to speaking. The speaking id, the pending id and the entry's
    // state have to change together to describe one message.
    b.book.speaking_id = "a";
    b.book.pending_id.reset();
    b.book.entries.at("a").state = DeliveryState::speaking;
    // The last argument says whether a message being spoken may be cancelled.
    EXPECT_FALSE(cancel_voice_delivery(b.book, "a", 7, false));  // speaking, not allowed
    EXPECT_EQ(finish_voice_delivery(b.book, "a", 7, b.now()), DeliveryCheck::current);
    EXPECT_EQ(b.state("a"), DeliveryState::delivered);
    EXPECT_EQ(b.book.counts.delivered, 1U);
    EXPECT_FALSE(b.book.speaking_id.has_value());

    auto reply = std::make_shared<VoiceMessage>(*b.message("reply"));
    reply->origin = 0;
    EXPECT_EQ(b.admit(reply), Admission::waiting);
    EXPECT_FALSE(cancel_voice_delivery(b.book, "reply", 7, true));  // only call-outs are withdrawn
    EXPECT_EQ(b.state("reply"), DeliveryState::waiting);
    // Created now, it is newer than the reply, which is 1 s old, and takes the waiting place
    // because replies_first is not set.
    EXPECT_EQ(b.admit(b.message("late", 0s)), Admission::waiting);
    b.book.speaking_id = "late";
    b.book.entries.at("late").state = DeliveryState::speaking;
    EXPECT_TRUE(cancel_voice_delivery(b.book, "late", 7, true));
    EXPECT_EQ(b.state("late"), DeliveryState::cancelled);
}

TEST(DeliveryBook, CountersStopAtTheLargestValue) {
    Book b;
    // Starts at the cap, so one more duplicate must leave the value alone instead of wrapping
    // round to zero.
    b.book.counts.duplicates = kSaturated;
    EXPECT_EQ(b.admit(b.message("a")), Admission::waiting);
    EXPECT_EQ(b.admit(b.message("a")), Admission::not_admitted);
    EXPECT_EQ(b.book.counts.duplicates, kSaturated);
}

}  // namespace
}  // namespace zv::voice
