#pragma once

// LiveEvent: the one value that crosses from the live-room connection to the live session.
// A std::variant of 72 alternatives, each a struct in vanto::webcast::events:
//   - Connected, Reconnecting, Disconnected: made by the connection;
//   - one alternative per message kind, carrying its decoded record in `message`
//     (events::Chat{Box<WebcastChatMessage>}, events::Gift{Box<WebcastGiftMessage>}, ...);
//   - Follow and Share (a WebcastSocialMessage), Join (a WebcastMemberMessage) and LiveEnded
//     (a WebcastControlMessage): the derived second events of the mapper;
//   - Unknown: method name and payload bytes as received.
// Each event owns its record alone; records sit behind a Box so that events move cheaply.
//
//   if (auto const* chat = std::get_if<events::Chat>(&event))
//       use(chat->message->comment);

#include "webcast/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vanto::webcast {

// X(Variant, Record) for every message kind that the mapper decodes into its own variant,
// in the order of the method table. The method name is the record's name.
#define VANTO_WEBCAST_MESSAGE_EVENTS(X)                                                                                \
    X(Chat, WebcastChatMessage)                                                                                        \
    X(Gift, WebcastGiftMessage)                                                                                        \
    X(Like, WebcastLikeMessage)                                                                                        \
    X(Member, WebcastMemberMessage)                                                                                    \
    X(Social, WebcastSocialMessage)                                                                                    \
    X(RoomUserSeq, WebcastRoomUserSeqMessage)                                                                          \
    X(Control, WebcastControlMessage)                                                                                  \
    X(SubNotify, WebcastSubNotifyMessage)                                                                              \
    X(SubscriptionNotify, WebcastSubscriptionNotifyMessage)                                                            \
    X(LiveIntro, WebcastLiveIntroMessage)                                                                              \
    X(Room, WebcastRoomMessage)                                                                                        \
    X(Caption, WebcastCaptionMessage)                                                                                  \
    X(GoalUpdate, WebcastGoalUpdateMessage)                                                                            \
    X(ImDelete, WebcastImDeleteMessage)                                                                                \
    X(RankUpdate, WebcastRankUpdateMessage)                                                                            \
    X(Poll, WebcastPollMessage)                                                                                        \
    X(Envelope, WebcastEnvelopeMessage)                                                                                \
    X(RoomPin, WebcastRoomPinMessage)                                                                                  \
    X(UnauthorizedMember, WebcastUnauthorizedMemberMessage)                                                            \
    X(LinkMicMethod, WebcastLinkMicMethod)                                                                             \
    X(LinkMicBattle, WebcastLinkMicBattle)                                                                             \
    X(LinkMicArmies, WebcastLinkMicArmies)                                                                             \
    X(Link, WebcastLinkMessage)                                                                                        \
    X(LinkLayer, WebcastLinkLayerMessage)                                                                              \
    X(LinkMicLayoutState, WebcastLinkMicLayoutStateMessage)                                                            \
    X(GiftPanelUpdate, WebcastGiftPanelUpdateMessage)                                                                  \
    X(InRoomBanner, WebcastInRoomBannerMessage)                                                                        \
    X(Guide, WebcastGuideMessage)                                                                                      \
    X(EmoteChat, WebcastEmoteChatMessage)                                                                              \
    X(QuestionNew, WebcastQuestionNewMessage)                                                                          \
    X(Barrage, WebcastBarrageMessage)                                                                                  \
    X(HourlyRank, WebcastHourlyRankMessage)                                                                            \
    X(MsgDetect, WebcastMsgDetectMessage)                                                                              \
    X(LinkMicFanTicketMethod, WebcastLinkMicFanTicketMethod)                                                           \
    X(RoomVerify, WebcastRoomVerifyMessage)                                                                            \
    X(OecLiveShopping, WebcastOecLiveShoppingMessage)                                                                  \
    X(GiftBroadcast, WebcastGiftBroadcastMessage)                                                                      \
    X(RankText, WebcastRankTextMessage)                                                                                \
    X(GiftDynamicRestriction, WebcastGiftDynamicRestrictionMessage)                                                    \
    X(ViewerPicksUpdate, WebcastViewerPicksUpdateMessage)                                                              \
    X(System, WebcastSystemMessage)                                                                                    \
    X(LiveGameIntro, WebcastLiveGameIntroMessage)                                                                      \
    X(AccessControl, WebcastAccessControlMessage)                                                                      \
    X(AccessRecall, WebcastAccessRecallMessage)                                                                        \
    X(AlertBoxAuditResult, WebcastAlertBoxAuditResultMessage)                                                          \
    X(BindingGift, WebcastBindingGiftMessage)                                                                          \
    X(BoostCard, WebcastBoostCardMessage)                                                                              \
    X(Bottom, WebcastBottomMessage)                                                                                    \
    X(GameRankNotify, WebcastGameRankNotifyMessage)                                                                    \
    X(GiftPrompt, WebcastGiftPromptMessage)                                                                            \
    X(LinkState, WebcastLinkStateMessage)                                                                              \
    X(LinkMicBattlePunishFinish, WebcastLinkMicBattlePunishFinish)                                                     \
    X(LinkmicBattleTask, WebcastLinkmicBattleTaskMessage)                                                              \
    X(MarqueeAnnouncement, WebcastMarqueeAnnouncementMessage)                                                          \
    X(Notice, WebcastNoticeMessage)                                                                                    \
    X(Notify, WebcastNotifyMessage)                                                                                    \
    X(PartnershipDropsUpdate, WebcastPartnershipDropsUpdateMessage)                                                    \
    X(PartnershipGameOffline, WebcastPartnershipGameOfflineMessage)                                                    \
    X(PartnershipPunish, WebcastPartnershipPunishMessage)                                                              \
    X(Perception, WebcastPerceptionMessage)                                                                            \
    X(Speaker, WebcastSpeakerMessage)                                                                                  \
    X(SubCapsule, WebcastSubCapsuleMessage)                                                                            \
    X(SubPinEvent, WebcastSubPinEventMessage)                                                                          \
    X(Toast, WebcastToastMessage)

// X(Variant, Record) for the derived second events.
#define VANTO_WEBCAST_DERIVED_EVENTS(X)                                                                                \
    X(Follow, WebcastSocialMessage)                                                                                    \
    X(Share, WebcastSocialMessage)                                                                                     \
    X(Join, WebcastMemberMessage)                                                                                      \
    X(LiveEnded, WebcastControlMessage)

namespace events {

struct Connected {
    std::string room_id;
    bool operator==(Connected const&) const = default;
};

struct Reconnecting {
    std::uint64_t delay_secs = 0;
    std::uint32_t attempt = 0;
    std::uint32_t max_retries = 0;
    bool operator==(Reconnecting const&) const = default;
};

struct Disconnected {
    std::optional<std::string> reason;
    bool operator==(Disconnected const&) const = default;
};

#define VANTO_WEBCAST_DECLARE_EVENT(Variant, Record)                                                                   \
    struct Variant {                                                                                                   \
        using record_type = Record;                                                                                    \
        static constexpr std::string_view name = #Variant;                                                             \
        Box<Record> message;                                                                                           \
        bool operator==(Variant const&) const = default;                                                               \
    };
VANTO_WEBCAST_MESSAGE_EVENTS(VANTO_WEBCAST_DECLARE_EVENT)
VANTO_WEBCAST_DERIVED_EVENTS(VANTO_WEBCAST_DECLARE_EVENT)
#undef VANTO_WEBCAST_DECLARE_EVENT

// A message whose method is not known or whose payload did not decode.
struct Unknown {
    std::string method;
    std::string payload;
    bool operator==(Unknown const&) const = default;
};

}

#define VANTO_WEBCAST_EVENT_ALTERNATIVE(Variant, Record) , events::Variant
using LiveEvent = std::variant<events::Connected, events::Reconnecting,
    events::Disconnected VANTO_WEBCAST_MESSAGE_EVENTS(VANTO_WEBCAST_EVENT_ALTERNATIVE)
        VANTO_WEBCAST_DERIVED_EVENTS(VANTO_WEBCAST_EVENT_ALTERNATIVE),
    events::Unknown>;
#undef VANTO_WEBCAST_EVENT_ALTERNATIVE

// The variant's name, e.g. "Chat", "LiveEnded", "Unknown".
std::string_view live_event_name(LiveEvent const& event);

}
