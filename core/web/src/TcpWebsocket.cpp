#include "detail/WebsocketSession.hpp"

namespace OstrelIot::Web::detail {
template void startWebsocket<TcpStream>(std::shared_ptr<CoreBase>, TcpStream&&, WebsocketEndpoint const&, Request,
                                        HttpRequest);
}
