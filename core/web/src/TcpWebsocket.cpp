/*
 * Instantiates startWebsocket for plain TCP streams, so its code is generated here.
 */
#include "detail/WebsocketSession.hpp"

namespace OstrelIot::Web::detail {
template void startWebsocket<TcpStream>(std::shared_ptr<CoreBase>, TcpStream&&, std::shared_ptr<void const>,
                                        WebsocketEndpoint const&, Request, HttpRequest);
}
