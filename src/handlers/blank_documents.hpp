// The blank office documents that the drop-folder page creates with its three "New" buttons:
// Office Open XML packages without any text, held as standard Base64 with padding, the form in
// which the page carries them. Built by scripts/make_blank_documents.py.
#pragma once

#include <string_view>

namespace ovaro::handlers {

extern const std::string_view blank_docx_base64;  // one empty page
extern const std::string_view blank_xlsx_base64;  // one empty sheet
extern const std::string_view blank_pptx_base64;  // one empty slide, eleven slide layouts

}  // namespace ovaro::handlers
