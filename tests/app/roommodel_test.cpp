// The room's members as the room's messages leave them: who is there, who
// sits where, who owns the room, and whether our voice may go out.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "RoomModel.h"

namespace pl {
namespace {

// Feeds JSON messages to a RoomModel one at a time and checks both the state they leave and the
// RoomEvent that apply() returns, with no connection or event loop involved. Most tests start from
// enterOwnedRoom() and then apply further messages, so what they expect builds on that welcome.
// Text that does not parse becomes an empty object here, so a typo in a literal shows up as a
// failed expectation later, not as a parse error.
QJsonObject msg(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// We are member 7 on seat 0 and own the room; 8 sits on seat 1, 9 listens.
void enterOwnedRoom(RoomModel& m) {
    m.apply(msg(R"({"t":"welcome","id":7,"seat":0,"owner":true,"cap":12,"peers":[
        {"id":8,"name":"阿宁","seat":1,"muted":true},{"id":9,"name":"小林","seat":-1}]})"));
}

TEST(RoomModel, WelcomeListsTheRoomAndMakesUsItsOwner) {
    RoomModel m;
    enterOwnedRoom(m);
    EXPECT_EQ(m.me(), 7);
    EXPECT_EQ(m.mySeat(), 0);
    EXPECT_EQ(m.capacity(), 12);
    EXPECT_TRUE(m.iOwn());
    EXPECT_TRUE(m.maySend());
    // Counts the two entries of "peers", not ourselves.
    EXPECT_EQ(m.listedPeers(), 2);
    ASSERT_NE(m.find(8), nullptr);
    EXPECT_EQ(m.find(8)->name, "阿宁");
    EXPECT_TRUE(m.find(8)->muted);
    EXPECT_EQ(m.find(9)->seat, -1);
    const auto removable = m.removable();
    ASSERT_EQ(removable.size(), 2u);
    EXPECT_EQ(removable[0].second, "阿宁");
}

TEST(RoomModel, AWelcomeOnANewConnectionForgetsEverythingBefore) {
    RoomModel m;
    enterOwnedRoom(m);
    // Sets a forced mute first, so that the check for its absence after the second welcome proves
    // something.
    m.apply(msg(R"({"t":"forced","act":"mute","v":true})"));
    // Carries no "owner" key, which must read as not owning the room.
    m.apply(msg(R"({"t":"welcome","id":21,"seat":-1,"peers":[{"id":8,"name":"阿宁","seat":1}]})"));
    EXPECT_EQ(m.me(), 21);
    EXPECT_FALSE(m.iOwn());
    EXPECT_FALSE(m.forcedMute());
    EXPECT_FALSE(m.maySend());  // listening only
    EXPECT_EQ(m.find(7), nullptr);
    EXPECT_EQ(m.find(9), nullptr);
    EXPECT_FALSE(m.find(8)->muted);  // as the new welcome says, not as before
    EXPECT_EQ(m.capacity(), 12);     // no "cap": kept
}

TEST(RoomModel, ALeaverIsForgottenWhole) {
    RoomModel m;
    enterOwnedRoom(m);
    EXPECT_EQ(m.apply(msg(R"({"t":"leave","id":8})")).member, 8);
    EXPECT_EQ(m.find(8), nullptr);
    EXPECT_EQ(m.listedPeers(), 1);
    // The same id back again starts from what its join says, not from before.
    m.apply(msg(R"({"t":"join","peer":{"id":8,"name":"阿宁","seat":-1}})"));
    ASSERT_NE(m.find(8), nullptr);
    EXPECT_FALSE(m.find(8)->muted);
    EXPECT_EQ(m.find(8)->seat, -1);
}

// The steps share one model and run in order, so each row starts from the state the rows above it
// left. For example, the third row mutes us, the next two leave us unseated, and "seated" on seat
// 3 then gives true, so taking a seat has also lifted that mute. Reordering rows changes the
// expected values.
TEST(RoomModel, MayISendFollowsEachMessageAboutMe) {
    struct Step {
        const char* message;
        bool maySend;
        RoomEvent::Kind kind;
    };
    const Step steps[] = {
        {R"({"t":"forced","act":"mute","v":true})", false, RoomEvent::Forced},
        {R"({"t":"forced","act":"mute","v":false})", true, RoomEvent::Forced},
        {R"({"t":"forced","act":"mute","v":true})", false, RoomEvent::Forced},
        {R"({"t":"unseat"})", false, RoomEvent::Unseated},
        {R"({"t":"seat","id":7,"seat":-1})", false, RoomEvent::SeatMine},
        {R"({"t":"seated","seat":3})", true, RoomEvent::Seated},
        {R"({"t":"forced","act":"mute","v":true})", false, RoomEvent::Forced},
        {R"({"t":"seat","id":7,"seat":2})", true, RoomEvent::SeatMine},  // a new seat frees the voice
        {R"({"t":"seat","id":8,"seat":4})", true, RoomEvent::None},      // someone else moved
        {R"({"t":"forced","act":"up"})", true, RoomEvent::None},         // not a mute: ignored
    };
    RoomModel m;
    enterOwnedRoom(m);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        const RoomEvent e = m.apply(msg(s.message));
        EXPECT_EQ(e.kind, s.kind);
        EXPECT_EQ(m.maySend(), s.maySend);
    }
    // The step that moved member 8 returned RoomEvent::None, yet the move was stored: None does
    // not mean that nothing changed.
    EXPECT_EQ(m.find(8)->seat, 4);
}

// Id 30 was not in the welcome. The message still creates an entry that find() returns, but with
// listed false, so both the count and the removable list stay at 2.
TEST(RoomModel, AChangeAboutAnUnlistedMemberShowsAGuestNotCountedOnline) {
    RoomModel m;
    enterOwnedRoom(m);
    m.apply(msg(R"({"t":"peer","id":30,"seat":5,"muted":true})"));
    ASSERT_NE(m.find(30), nullptr);
    EXPECT_FALSE(m.find(30)->listed);
    EXPECT_EQ(m.find(30)->seat, 5);
    EXPECT_EQ(m.listedPeers(), 2);
    EXPECT_EQ(m.removable().size(), 2u);
}

TEST(RoomModel, EveryEndingEmptiesTheRoomARefusalKeepsItForTheController) {
    struct Case {
        const char* message;
        RoomEvent::Kind kind;
        bool emptied;
    };
    const Case cases[] = {
        {R"({"t":"kicked","msg":"你被房主移出房间"})", RoomEvent::Kicked, true},
        {R"({"t":"signout"})", RoomEvent::SignedOut, true},
        {R"({"t":"dissolved"})", RoomEvent::Ended, true},
        {R"({"t":"closed"})", RoomEvent::Ended, true},
        {R"({"t":"no_quota"})", RoomEvent::Ended, true},
        {R"({"t":"error","msg":"口令错误"})", RoomEvent::Refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh model for each case, because an ending empties the one it is applied to.
        RoomModel m;
    enterOwnedRoom(m);
        const RoomEvent e = m.apply(msg(c.message));
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_FALSE(e.text.isEmpty());  // the service's text or the type's default
        EXPECT_EQ(m.members().empty(), c.emptied);
        // A negative id stands for being in no room; after the refusal it is still 7.
        EXPECT_EQ(m.me() < 0, c.emptied);
        // After the refusal we still hold seat 0 unmuted, so sending stays allowed.
        EXPECT_EQ(m.maySend(), !c.emptied);
    }
}

TEST(RoomModel, JoinAndOwnershipAndInvites) {
    RoomModel m;
    m.apply(msg(R"({"t":"welcome","id":3,"seat":-1,"peers":[]})"));
    EXPECT_FALSE(m.iOwn());
    m.apply(msg(R"({"t":"join","peer":{"id":4,"name":"房主","seat":0,"owner":true}})"));
    // A later member object without "owner" does not take ownership away.
    m.apply(msg(R"({"t":"join","peer":{"id":4,"name":"房主","seat":0}})"));
    ASSERT_NE(m.find(4), nullptr);
    EXPECT_TRUE(m.find(4)->owner);
    // Member 4 is present, but we do not own this room, and the list is empty.
    EXPECT_TRUE(m.removable().empty());
    const RoomEvent inv = m.apply(msg(R"({"t":"inv","link":"https://x/i/abc","ttl":600,"uses":3})"));
    // Must stop the test on another kind, since the lines below dereference the invite.
    ASSERT_EQ(inv.kind, RoomEvent::Invite);
    EXPECT_EQ(inv.invite->link, "https://x/i/abc");
    EXPECT_EQ(inv.invite->uses, 3);
}

}  // namespace
}  // namespace pl
