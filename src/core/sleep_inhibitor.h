#pragma once
// Keeps the computer awake while the device is being written: a laptop that suspends in the
// middle of a flash leaves the adapter without firmware. On Linux this asks systemd-logind on
// the system bus for a "block" inhibitor of sleep, shutdown and idle, and holds the file
// descriptor it hands out until the object goes; on Windows it sets the thread's execution
// state. Without a system bus or without logind the write goes on: a debug record says so.
//
// The bus address comes from DBUS_SYSTEM_BUS_ADDRESS when set (the tests point it at a private
// bus with a stand-in logind), else the system's.

#include <QString>

#include <chrono>

namespace vexa {

class SleepInhibitor
{
public:
    // The longest wait for logind's answer: a bus that does not answer must not hold up a write.
    static constexpr std::chrono::milliseconds CALL_TIMEOUT { 1000 };
    // What the inhibitor blocks, and the name it is taken under.
    static constexpr char WHAT[] = "sleep:shutdown:idle";
    static constexpr char WHO[] = "Vexa Firmware Tool";

    // `why` names the operation ("Writing firmware to the adapter", ...).
    explicit SleepInhibitor(const QString &why);
    ~SleepInhibitor(); // releases the inhibitor
    SleepInhibitor(const SleepInhibitor &) = delete;
    SleepInhibitor &operator=(const SleepInhibitor &) = delete;

    // Whether the system granted it.
    bool held() const { return _fd >= 0 || _execution_state_set; }

private:
    int _fd = -1;
    bool _execution_state_set = false;
};

} // namespace vexa
