#pragma once
// The window's question for a proxy's user name and password: a small dialog, and the asker
// that brings it to the GUI thread for a request waiting on another thread. What the user types
// is handed to the proxy and kept in memory only (core/cloud/proxy.h).
//
// Object names: "proxyDialog", its message "proxyMessage", the fields "proxyUser" and
// "proxyPassword", the buttons "proxyOk" and "proxyCancel".

#include "core/cloud/proxy.h"

#include <optional>

class QWidget;

namespace vexa {

// Asks on the GUI thread, modal over `parent`; nothing when the user cancels.
std::optional<proxy::Credentials> ask_proxy_credentials(
    QWidget *parent, const QString &address, bool rejected);

// Makes ask_proxy_credentials over `window` the process's asker, until remove_proxy_asker().
void install_proxy_asker(QWidget *window);
void remove_proxy_asker();

} // namespace vexa
