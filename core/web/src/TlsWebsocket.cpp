#include "detail/WebsocketSession.hpp"

namespace OstrelIot::Web::detail {
template void startWebsocket<TlsStream>(std::shared_ptr<CoreBase>, TlsStream&&, WebsocketEndpoint const&, Request,
                                        HttpRequest);
}
