/*
 * Instantiates startWebsocket for TLS streams, the definition an upgrading HttpSession<TlsStream>
 * links against.
 */
#include "detail/WebsocketSession.hpp"

namespace OstrelIot::Web::detail {
template void startWebsocket<TlsStream>(std::shared_ptr<CoreBase>, TlsStream&&, std::shared_ptr<void const>,
                                        WebsocketEndpoint const&, Request, HttpRequest);
}
