// The "audio" member of a rendered document: the properties of the audio
// stream as the format's reader found them, unknown ones null.

#include <yyjson.h>

#include <string>

#include "model/document.h"

namespace mirelune::lossless {

bool add_audio_member(yyjson_mut_doc* doc, yyjson_mut_val* root, const audio_info& a) {
  yyjson_mut_val* obj = yyjson_mut_obj(doc);
  if (!obj || !yyjson_mut_obj_add_val(doc, root, "audio", obj)) return false;
  struct sink {
    yyjson_mut_doc* doc;
    yyjson_mut_val* obj;
    bool text(const char* key, const std::string& s) {
      return s.empty() ? yyjson_mut_obj_add_null(doc, obj, key)
                       : yyjson_mut_obj_add_strncpy(doc, obj, key, s.data(), s.size());
    }
    bool number(const char* key, int64_t v) {
      return v < 0 ? yyjson_mut_obj_add_null(doc, obj, key) : yyjson_mut_obj_add_int(doc, obj, key, v);
    }
  } out{doc, obj};
  return audio_members(a, out);
}

}  // namespace mirelune::lossless
