// Decoding one realistic push-channel batch (about 64 KiB: chats, gifts from users with full
// profiles and badges, likes, joins and viewer counts), plain and gzipped, through our whole
// message path (response, then every message mapped to LiveEvent values), beside
// libprotobuf's generated parser for the same schema doing the same work on the same bytes:
// the response, then every payload parsed into the message type its method names, with and
// without an arena. Also counts heap allocations per message.

#include "webcast.pb.h"
#include "webcast/envelopes.hpp"
#include "webcast/method_mapper.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>
#include <malloc.h>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <zlib.h>

namespace {

// Builds one synthetic response, runs it through two decoders and prints the speed and heap use of
// one beside the other. BatchMaker fills generated protobuf messages with seeded random data and
// serialises them, and main checks that both decoders can read the result before anything is
// timed. The decoders then run repeatedly under time_per_run, on the plain and on the gzipped
// bytes, and afterwards under allocations_of on the plain bytes alone. The replaced operator new
// adds to one counter for the whole process, so a count is the difference between two readings and
// holds only while nothing else allocates.
std::atomic<std::size_t> allocations { 0 };

}

// The replaced global allocation functions pair malloc with free, which g++ cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    // Relaxed order is enough because the counter guards no other data. The default operator new[]
    // ends up here too, while memory that a C library such as zlib takes straight from malloc is
    // not counted.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, yet operator new must return a
    // usable pointer even for size zero. One byte is requested instead.
    if (void* pointer = std::malloc(size == 0 ? 1 : size))
        return pointer;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free. Replacing only one side would mix two allocators.
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }

namespace {

namespace pb = google::protobuf;

// All random values come from one generator with a fixed seed, so the same build makes the same
// batch in every run. The draws depend on call order: adding or moving one changes everything
// generated after it.
class BatchMaker {
public:
    // Adds messages until the serialised response reaches target_size. The size is checked before
    // each message, so the last one may carry the batch past the target. message_count is an
    // output, reset here, and also picks the kind: each ten messages hold four chats, two gifts,
    // two likes, one join and one viewer count. The 13th message, for example, sees a count of 12,
    // and 12 % 10 = 2 makes it a chat.
    std::string make(std::size_t target_size, std::size_t& message_count)
    {
        webcast::WebcastResponse response;
        response.set_cursor("t-1765000000000_r-7310000000000000000_d-1_u-1_fh-7310000000000000001");
        response.set_fetch_interval(1000);
        response.set_now(1765000000000);
        response.set_internal_ext(
            "internal_src:dim|wss_push_room_id:7310000000000000000|wss_push_did:7310|fetch_time:1765000000000");
        response.set_needs_ack(true);
        (*response.mutable_route_params_map())["im_path"] = "/webcast/im/fetch/";
        message_count = 0;
        while (response.ByteSizeLong() < target_size) {
            auto* message = response.add_messages();
            switch (message_count % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                add(*message, "WebcastChatMessage", chat());
                break;
            case 4:
            case 5:
                add(*message, "WebcastGiftMessage", gift());
                break;
            case 6:
            case 7:
                add(*message, "WebcastLikeMessage", like());
                break;
            case 8:
                add(*message, "WebcastMemberMessage", member());
                break;
            default:
                add(*message, "WebcastRoomUserSeqMessage", viewers());
                break;
            }
            ++message_count;
        }
        return response.SerializeAsString();
    }

private:
    // The payload is nested as already serialised bytes, so a decoder has to parse twice: the
    // response first, then each payload by its type. The method text must equal the name of the
    // generated message type, since anchor looks the type up by it.
    void add(webcast::WebcastMessage& message, char const* method, pb::Message const& payload)
    {
        message.set_type(method);
        message.set_payload(payload.SerializeAsString());
        message.set_msg_id(static_cast<std::int64_t>(m_random()));
        message.set_msg_type(1);
    }

    std::string name()
    {
        static char const* const names[]
            = { "penonton_setia", "Siti ✨", "budi.live", "rara_cantik", "Dewi 🌸", "agus99" };
        return std::string(names[m_random() % std::size(names)]) + std::to_string(m_random() % 1000);
    }

    // These strings are too long for the inline storage of std::string, so a parser that copies
    // them into strings has to allocate for each one. Avatars pass a random number as key, which
    // makes their addresses differ between users.
    void image(webcast::Image& image, std::string const& key)
    {
        image.add_url_list(
            "https://p16-sign-sg.example-cdn.com/tos-alisg-avt-0068/" + key + "~tplv-resize:100:100.webp");
        image.add_url_list(
            "https://p77-sign-sg.example-cdn.com/tos-alisg-avt-0068/" + key + "~tplv-resize:100:100.jpeg");
        image.set_uri("100x100/tos-alisg-avt-0068/" + key);
    }

    void common(webcast::CommonMessageData& common, char const* method)
    {
        common.set_method(method);
        common.set_msg_id(7310000000000000000 + static_cast<std::int64_t>(m_random() % 1000000));
        common.set_room_id(7309999999999999999);
        common.set_create_time(1765000000000);
        common.set_is_show_msg(true);
    }

    // Fills the short profile for everyone and adds larger avatars, badges, fans club and grade
    // only when full is set. Gift senders always get the full form, chatters about half the time,
    // and all others the short one.
    void user(webcast::UserIdentity& user, bool full)
    {
        user.set_user_id(6800000000000000000 + static_cast<std::int64_t>(m_random() % 1000000000));
        user.set_nickname(name());
        image(*user.mutable_avatar_thumb(), std::to_string(m_random()));
        user.set_unique_id(name());
        user.set_sec_uid("MS4wLjABAAAA" + std::to_string(m_random()) + "xyzXYZ-abcdefghijklmnop");
        // Reads the id back from the message, so it has to come after set_user_id.
        user.set_id_str(std::to_string(user.user_id()));
        user.mutable_follow_info()->set_follower_count(static_cast<std::int64_t>(m_random() % 100000));
        user.mutable_follow_info()->set_following_count(static_cast<std::int64_t>(m_random() % 1000));
        if (!full)
            return;
        image(*user.mutable_avatar_medium(), std::to_string(m_random()));
        image(*user.mutable_avatar_large(), std::to_string(m_random()));
        for (int index = 0; index < 2; ++index) {
            auto* badge = user.add_badge_list();
            badge->set_display_type(1);
            badge->set_priority_type(20);
            badge->set_position(index);
            badge->set_display(true);
            badge->mutable_log_extra()->set_level(std::to_string(m_random() % 50));
            badge->mutable_log_extra()->set_privilege_id("7138381747292542756");
            auto* combine = badge->mutable_combine_badge();
            combine->set_badge_display_type(4);
            image(*combine->mutable_icon(), "badge_" + std::to_string(index));
            combine->set_str_value(std::to_string(m_random() % 50));
            combine->mutable_font_style()->set_font_size(12);
            combine->mutable_background()->set_background_color_code("#99000000");
        }
        auto* fans = user.mutable_fans_club()->mutable_data();
        fans->set_club_name("KelompokFans");
        fans->set_level(static_cast<std::int32_t>(m_random() % 20));
        (*fans->mutable_badge()->mutable_icons())["4"].add_url_list("https://p16.example-cdn.com/fans_badge.png");
        user.mutable_pay_grade()->set_level(static_cast<std::int64_t>(m_random() % 50));
        // True for about one full profile in ten.
        user.mutable_user_attr()->set_is_admin(m_random() % 10 == 0);
    }

    webcast::WebcastChatMessage chat()
    {
        webcast::WebcastChatMessage chat;
        common(*chat.mutable_common(), "WebcastChatMessage");
        user(*chat.mutable_user(), m_random() % 2 == 0);
        static char const* const comments[] = { "halo kak 👋", "mantap sekali!!", "apa kabar semuanya",
            "keren banget kak, semangat terus ya 🔥🔥", "wkwkwk", "lagu apa ini kak?" };
        chat.set_comment(comments[m_random() % std::size(comments)]);
        chat.set_content_language("id");
        chat.mutable_user_identity()->set_is_follower_of_anchor(true);
        chat.mutable_public_area_message_common()->mutable_user_interaction_info()->set_comment_cnt(3);
        return chat;
    }

    webcast::WebcastGiftMessage gift()
    {
        webcast::WebcastGiftMessage gift;
        common(*gift.mutable_common(), "WebcastGiftMessage");
        gift.set_gift_id(5655);
        // The remainder is 0 to 9, so adding one gives a repeat count of 1 to 10 and never zero.
        gift.set_repeat_count(static_cast<std::int32_t>(m_random() % 10 + 1));
        gift.set_combo_count(gift.repeat_count());
        gift.set_group_id(1765000000000 + static_cast<std::int64_t>(m_random() % 1000));
        user(*gift.mutable_user(), true);
        gift.mutable_to_user()->set_user_id(42);
        gift.mutable_to_user()->set_nickname("Host");
        auto* details = gift.mutable_gift_details();
        image(*details->mutable_gift_image(), "gift_rose");
        image(*details->mutable_icon(), "gift_rose_icon");
        details->set_describe("sent Rose");
        details->set_id(5655);
        details->set_combo(true);
        details->set_gift_type(1);
        details->set_diamond_count(1);
        details->set_gift_name("Rose");
        gift.set_log_id("202512131200000000000000000ABCDEF");
        gift.mutable_priority()->add_queue_sizes(1);
        gift.mutable_msg_filter()->set_is_gifter(true);
        return gift;
    }

    webcast::WebcastLikeMessage like()
    {
        webcast::WebcastLikeMessage like;
        common(*like.mutable_common(), "WebcastLikeMessage");
        like.set_like_count(static_cast<std::int32_t>(m_random() % 15 + 1));
        like.set_total_like_count(static_cast<std::int64_t>(m_random() % 100000));
        user(*like.mutable_user(), false);
        return like;
    }

    webcast::WebcastMemberMessage member()
    {
        webcast::WebcastMemberMessage member;
        common(*member.mutable_common(), "WebcastMemberMessage");
        user(*member.mutable_user(), false);
        member.set_member_count(static_cast<std::int32_t>(m_random() % 5000));
        member.set_action(1);
        member.set_action_description("joined");
        return member;
    }

    // Carries three ranked contributors with a short profile each, so this one message makes a
    // decoder read three users.
    webcast::WebcastRoomUserSeqMessage viewers()
    {
        webcast::WebcastRoomUserSeqMessage seq;
        common(*seq.mutable_common(), "WebcastRoomUserSeqMessage");
        for (int rank = 1; rank <= 3; ++rank) {
            auto* contributor = seq.add_ranks_list();
            contributor->set_rank(rank);
            contributor->set_score(static_cast<std::int64_t>(m_random() % 10000));
            user(*contributor->mutable_user(), false);
        }
        seq.set_viewer_count(static_cast<std::int64_t>(m_random() % 5000));
        seq.set_total_user(static_cast<std::int64_t>(m_random() % 50000));
        seq.set_pop_str("1,2K");
        return seq;
    }

    std::mt19937_64 m_random { 20251213 };
};

// Compresses the whole input with a single deflate call. That works because the output buffer is
// sized beforehand to the largest result zlib can produce for this input and these settings.
std::string gzip(std::string const& data)
{
    z_stream stream {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
    // format.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    // next_in is not a pointer to const in zlib's default interface, but deflate only reads from
    // it, so the cast does not lead to a change of data.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Cuts the buffer from the upper bound down to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Our path: response (gunzipped when needed), then every message through the mapper.
std::size_t ours(std::string const& payload)
{
    auto response = vanto::webcast::decode_response_payload(payload);
    if (!response)
        throw std::runtime_error(response.error().text());
    // Counts events, not messages, as the mapper returns a collection for each message. main
    // relies on this sum when it checks the batch.
    std::size_t events = 0;
    for (auto const& message : response->messages)
        events += vanto::webcast::map_webcast_message(message.type, message.payload).size();
    return events;
}

// libprotobuf's path: the response, then every payload into the generated type of its method.
std::size_t anchor(std::string const& payload, bool use_arena)
{
    // Declared outside the branch because bytes may point to it for the rest of the function. A
    // plain payload is parsed where it lies, without a copy.
    std::string inflated;
    std::string const* bytes = &payload;
    if (vanto::webcast::is_gzip_payload(payload)) {
        // libprotobuf does not inflate by itself, so the project's own function does it here,
        // within the time charged to the anchor.
        inflated = vanto::webcast::gunzip_payload(payload).value();
        bytes = &inflated;
    }
    pb::Arena arena;
    // Ownership depends on use_arena. An arena message is released with the arena when the
    // function returns and must not be deleted, while a heap message has to be deleted below.
    // Either way the release falls inside the measured run.
    auto* response
        = use_arena ? pb::Arena::CreateMessage<webcast::WebcastResponse>(&arena) : new webcast::WebcastResponse;
    if (!response->ParseFromString(*bytes))
        throw std::runtime_error("anchor response");
    auto const* pool = pb::DescriptorPool::generated_pool();
    auto* factory = pb::MessageFactory::generated_factory();
    std::size_t parsed = 0;
    for (auto const& message : response->messages()) {
        // Turns a method name into a full type name, such as "WebcastGiftMessage" into
        // "webcast.WebcastGiftMessage". A name the generated pool does not know gives null; that
        // message is skipped and not counted, which main's equality check would then notice.
        auto const* type = pool->FindMessageTypeByName("webcast." + message.type());
        if (type == nullptr)
            continue;
        // The prototype creates an empty message of a type known only at run time. New with a null
        // arena allocates on the heap, which is why the delete below applies to that case alone.
        auto* record = factory->GetPrototype(type)->New(use_arena ? &arena : nullptr);
        if (!record->ParseFromString(message.payload()))
            throw std::runtime_error("anchor message");
        if (!use_arena)
            delete record;
        ++parsed;
    }
    if (!use_arena)
        delete response;
    return parsed;
}

// Best of five rounds of about 0.3 s: seconds per run.
double time_per_run(std::function<void()> const& run)
{
    // Larger than any real result, so the first round always replaces it.
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        int runs = 0;
        auto const start = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The body runs at least once, so the division below never sees zero runs. A run of 0.2 s
        // is made twice, reaching 0.4 s, and gives 0.4 / 2 = 0.2 s. Taking the lowest round drops
        // those slowed by other work on the machine.
        do {
            run();
            ++runs;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.3);
        best = std::min(best, elapsed / runs);
    }
    return best;
}

// Counts calls to operator new during one run; memory freed again is not subtracted. The
// std::function argument is built before the first reading and so stays out of the count. main
// calls this after the timings, when allocations made once on first use are already past.
std::size_t allocations_of(std::function<void()> const& run)
{
    auto const before = allocations.load();
    run();
    return allocations.load() - before;
}

// The ratio is ours divided by the anchor, so its meaning follows the unit: above 1 is better for
// throughput, below 1 is better for allocations.
void print(std::string const& name, double ours_value, double anchor_value, char const* unit, char const* anchor_name)
{
    fmt::print("{}: ours {:.1f} {}, anchor {:.1f} {} ({}), ratio {:.2f}\n", name, ours_value, unit, anchor_value, unit,
        anchor_name, ours_value / anchor_value);
}

}

int main()
{
    // Keep freed memory in the process: otherwise glibc hands the heap top back to the system
    // after every run and the page faults of the next run swamp what is measured.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Each time the heap grows it takes 64 MiB more than needed, so later runs seldom have to ask
    // the system for memory.
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    std::size_t message_count = 0;
    std::string const plain = BatchMaker().make(64 * 1024, message_count);
    std::string const gzipped = gzip(plain);
    // Our side returns events, which may outnumber the messages, so it is only checked for too
    // few. The anchor counts parsed messages and must match exactly.
    if (ours(plain) < message_count || anchor(plain, false) != message_count) {
        std::fprintf(stderr, "bench_webcast: the batch does not decode\n");
        return 1;
    }
    fmt::print("# batch: {} bytes, {} messages, {} bytes gzipped\n", plain.size(), message_count, gzipped.size());

    // The pairs hold pointers, so neither payload is copied into the list.
    for (auto const& [label, payload] : { std::pair { "plain", &plain }, std::pair { "gzip", &gzipped } }) {
        // The plain size is used for the gzipped payload as well, which keeps the two sets of
        // figures comparable. A batch of 66,000 bytes is 0.066 MB, and at 0.1 ms per run that
        // gives 660 MB/s.
        double const megabytes = static_cast<double>(plain.size()) / 1e6;
        // Timed once per payload and used for both comparisons, so the lines with and without an
        // arena show the same figure for our side.
        double const t_ours = time_per_run([&] { ours(*payload); });
        double const t_heap = time_per_run([&] { anchor(*payload, false); });
        double const t_arena = time_per_run([&] { anchor(*payload, true); });
        std::string const prefix = fmt::format("webcast_{}", label);
        // Throughput in decoded (inflated) bytes; higher is better, so ratio > 1 is ours faster.
        print(prefix + "_throughput", megabytes / t_ours, megabytes / t_heap, "MB/s", "libprotobuf");
        print(prefix + "_throughput_arena", megabytes / t_ours, megabytes / t_arena, "MB/s", "libprotobuf with arena");
        print(prefix + "_messages", static_cast<double>(message_count) / t_ours,
            static_cast<double>(message_count) / t_heap, "messages/s", "libprotobuf");
        print(prefix + "_messages_arena", static_cast<double>(message_count) / t_ours,
            static_cast<double>(message_count) / t_arena, "messages/s", "libprotobuf with arena");
    }
    // Converts before dividing, so that fractions of an allocation per message are kept.
    auto const per_message
        = [&](std::size_t count) { return static_cast<double>(count) / static_cast<double>(message_count); };
    print("webcast_allocations_per_message", per_message(allocations_of([&] { ours(plain); })),
        per_message(allocations_of([&] { anchor(plain, false); })), "allocations", "libprotobuf");
    // The arena obtains its blocks through operator new and places many objects in one block, so
    // the anchor's figure here does not count each object separately.
    print("webcast_allocations_per_message_arena", per_message(allocations_of([&] { ours(plain); })),
        per_message(allocations_of([&] { anchor(plain, true); })), "allocations", "libprotobuf with arena");
    return 0;
}
