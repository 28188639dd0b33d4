/*
 * Builds a PreloadConfig from named variables, fetched through the caller's lookup function rather
 * than straight from the environment. Each text passes through value(), which turns empty into
 * unset, and then through a parser for numbers, lists or requests where it needs one. Malformed
 * text ends in reject(), whose exception leaves read_preload_config without a partial
 * configuration. File names are taken as they are, without checking that the files exist.
 */
#include "emulator/preload_config.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace vexa::emu {

namespace {

constexpr char STATE[] = "VEXA_EMU_STATE";
constexpr char ATTACHED[] = "VEXA_EMU_ATTACHED";
constexpr char ATTACHED_FILE[] = "VEXA_EMU_ATTACHED_FILE";
constexpr char LATENCY[] = "VEXA_EMU_LATENCY_US";
constexpr char ERASE[] = "VEXA_EMU_ERASE_MS";
constexpr char SPIN[] = "VEXA_EMU_SPIN_US";
constexpr std::uint64_t MAX_SPIN_US = 10'000;
constexpr char STATS[] = "VEXA_EMU_STATS";
constexpr char SHARED[] = "VEXA_EMU_SHARED";
constexpr char UNPLUG_AT_WRITE[] = "VEXA_EMU_UNPLUG_AT_WRITE";
constexpr char PAUSE_FILE[] = "VEXA_EMU_PAUSE_FILE";
// Also keeps the accepted numbers within int, to which both users of this limit cast them.
constexpr std::uint64_t MAX_WRITE_INDEX = 1'000'000'000;
constexpr char KILL_AT[] = "VEXA_EMU_KILL_AT";
constexpr char PULL_AT[] = "VEXA_EMU_PULL_AT";
constexpr char KILL_AT_RENAME[] = "VEXA_EMU_KILL_AT_RENAME";
// Far beyond anything useful, low enough that no clock arithmetic overflows.
constexpr std::uint64_t MAX_LATENCY_US = 60'000'000;
constexpr std::uint64_t MAX_ERASE_MS = 3'600'000;

std::optional<std::string> value(const EnvLookup &lookup, const char *name)
{
    const char *v = lookup(name);
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

[[noreturn]] void reject(const char *name, const std::string &v, const std::string &accepted)
{
    throw std::invalid_argument(
        std::string(name) + "=\"" + v + "\" is not valid: expected " + accepted);
}

// `text` as a whole number from 0 to `max`; nothing when it is not one.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max)
{
    std::uint64_t n = 0;
    // from_chars accepts no sign or leading space for an unsigned number and reports overflow in
    // ec. It stops at the first other character, so the end must be compared too: "12ms" stops at
    // "m" and is refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc {} || end != text.data() + text.size() || n > max)
        return std::nullopt;
    return n;
}

// Gives 0 for an unset variable; a caller with another default must test for the variable first.
std::uint64_t number(const EnvLookup &lookup, const char *name, std::uint64_t max)
{
    const auto v = value(lookup, name);
    if (!v)
        return 0;
    const auto n = whole_number(*v, max);
    if (!n)
        reject(name, *v, "a whole number from 0 to " + std::to_string(max));
    return *n;
}

// Lists are separated as the platform separates the folders of PATH: a Windows path holds a
// colon after its drive letter.
#ifdef _WIN32
constexpr char LIST_SEPARATOR = ';';
#else
constexpr char LIST_SEPARATOR = ':';
#endif

// The non-empty parts of a separated list.
std::vector<std::string> parts_of(std::string_view rest)
{
    std::vector<std::string> parts;
    // Empty parts are skipped, so with ":" as separator "a::b:" gives a and b. In the last part
    // `colon` is npos and substr takes all that is left.
    while (!rest.empty()) {
        const auto colon = rest.find(LIST_SEPARATOR);
        const std::string_view one = rest.substr(0, colon);
        if (!one.empty())
            parts.emplace_back(one);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return parts;
}

// "<code>@<addr>[#<n>]", code and address in hexadecimal.
std::optional<RequestAt> request_at(const EnvLookup &lookup, const char *name)
{
    const auto v = value(lookup, name);
    if (!v)
        return std::nullopt;
    // Does not return, as reject throws; the code after each check relies on that.
    const auto fail = [&] {
        reject(name, *v,
            "<code>@<addr> or <code>@<addr>#<n>, hexadecimal "
            "code and address, <n> a whole number");
    };
    const std::string_view text(*v);
    const auto at = text.find('@');
    const auto hash = text.find('#');
    if (at == std::string_view::npos || (hash != std::string_view::npos && hash < at))
        fail();
    const std::string_view code = text.substr(0, at);
    // Without "#" the length is npos, which takes the rest of the text. For "3@1000#2", at is 1
    // and hash is 6, so the address is the 4 characters "1000" and the request is the one numbered
    // 2.
    const std::string_view addr
        = text.substr(at + 1, hash == std::string_view::npos ? hash : hash - at - 1);
    RequestAt r;
    // The whole part must be hexadecimal digits. A "0x" prefix is refused, because from_chars
    // reads the 0 and stops at the x.
    const auto hex = [&](std::string_view part, std::uint32_t &out) {
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out, 16);
        if (part.empty() || ec != std::errc {} || end != part.data() + part.size())
            fail();
    };
    hex(code, r.code);
    hex(addr, r.addr);
    if (hash != std::string_view::npos) {
        const auto n = whole_number(text.substr(hash + 1), MAX_WRITE_INDEX);
        if (!n)
            fail();
        r.nth = static_cast<int>(*n);
    }
    return r;
}

} // namespace

std::vector<std::string> PreloadConfig::state_files() const
{
    return state_file ? parts_of(*state_file) : std::vector<std::string> {};
}

PreloadConfig read_preload_config(const EnvLookup &lookup)
{
    PreloadConfig config;
    config.state_file = value(lookup, STATE);
    // When unset, the default from PreloadConfig stays, here true.
    if (const auto v = value(lookup, ATTACHED)) {
        if (*v != "0" && *v != "1")
            reject(ATTACHED, *v, "0 or 1");
        config.attached = *v == "1";
    }
    config.attached_file = value(lookup, ATTACHED_FILE);
    if (const auto v = value(lookup, SHARED)) {
        if (*v != "0" && *v != "1")
            reject(SHARED, *v, "0 or 1");
        config.shared = *v == "1";
    }
    if (const auto v = value(lookup, LATENCY)) {
        const std::vector<std::string> parts = parts_of(*v);
        for (const std::string &one : parts) {
            const auto n = whole_number(one, MAX_LATENCY_US);
            // Stopping early leaves fewer latencies than parts, which the size check below turns
            // into a rejection. That check also refuses a text with separators only, so front()
            // has an element to return.
            if (!n)
                break;
            config.device_latencies.emplace_back(*n);
        }
        if (config.device_latencies.empty() || config.device_latencies.size() != parts.size())
            reject(LATENCY, *v,
                "whole numbers from 0 to " + std::to_string(MAX_LATENCY_US)
                    + ", one or several separated by \":\"");
        config.exchange_latency = config.device_latencies.front();
        // A single value applies to every device through exchange_latency, so the list is kept
        // only for several. "1000:2000" gives device 0 1000, device 1 2000 and later ones 1000.
        if (config.device_latencies.size() == 1)
            config.device_latencies.clear();
    }
    config.erase_time_128k = std::chrono::milliseconds(number(lookup, ERASE, MAX_ERASE_MS));
    // Tested first because number() gives 0 when unset, which would replace the default of 300 and
    // turn spinning off.
    if (value(lookup, SPIN))
        config.spin = std::chrono::microseconds(number(lookup, SPIN, MAX_SPIN_US));
    config.stats_file = value(lookup, STATS);
    // 0 is a valid request number, so unset has to stay an empty optional rather than become 0.
    if (value(lookup, UNPLUG_AT_WRITE))
        config.unplug_at_write = static_cast<int>(number(lookup, UNPLUG_AT_WRITE, MAX_WRITE_INDEX));
    config.pause_file = value(lookup, PAUSE_FILE);
    config.kill_at = request_at(lookup, KILL_AT);
    config.pull_at = request_at(lookup, PULL_AT);
    config.kill_at_rename = value(lookup, KILL_AT_RENAME);
    return config;
}

} // namespace vexa::emu
