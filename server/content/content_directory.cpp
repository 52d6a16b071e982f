// ContentDirectory action dispatch.
#include "server/content/content_directory.h"

#include "server/library/readers.h"

SoapAnswer content_directory_action(const std::string& action, const SoapArguments&,
                                    const SoapRequestContext&) {
  if (action == "GetSystemUpdateID") return {{"Id", std::to_string(library::system_update_id())}};
  if (action == "GetSearchCapabilities") {
    return {{"SearchCaps", "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author"}};
  }
  if (action == "GetSortCapabilities") return {{"SortCaps", ""}};
  throw SoapFault("Invalid Action", 401);
}
