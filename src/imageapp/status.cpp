// JSON form of the chat application's status.
#include "base/json.h"
#include "imageapp/imageapp.h"

namespace imageapp {

Json toJson(const Status& s) {
  return base::json::Object()
      .Put("installed", s.Installed)
      .PutOmitEmpty("installable", s.Installable)
      .PutOmitEmpty("path", s.Path)
      .PutOmitEmpty("version", s.Version)
      .PutOmitEmpty("error", s.Error)
      .Build();
}

}  // namespace imageapp
