// Judgements on a file by its name and bytes: data files (translation
// catalogs, PDFs, pictures, fonts) must parse as their kind, and then count as
// text; a file that does not carries a note saying so. Serialised objects and
// compiled bytecode load as code, so they are never inert.
#pragma once

#include <string>
#include <string_view>

namespace ravo::detect {

// The notes of a data file that does not parse as its kind.
inline constexpr std::string_view kCatalogNote = "it is named like a translation catalog but does not parse as one";
inline constexpr std::string_view kPDFNote = "it is named like a PDF but does not parse as one";
inline constexpr std::string_view kMediaNote = "it is named like a picture or font but does not parse as one";

// Whether the lower-cased name ends with .mo, .gmo, .pdf or a picture or font
// suffix.
bool isDataFile(std::string_view name);

struct DataVerdict {
  bool parses = false;
  std::string reason;  // when it does not parse: the note, or empty
};

// By the lower-cased name: a catalog must have the magic in its head and pass
// validMO; a PDF must pass validPDF; any other name parses when the content
// is a complete picture or font of any kind, and otherwise gets the picture
// or font note only when its name has a picture or font suffix.
DataVerdict readsAsData(std::string_view name, std::string_view head, std::string_view content);

// Whether the lower-cased name ends with .pkl, .pickle, .pt, .pth, .ckpt,
// .joblib, .dill, .npy_pickle, .pyc or .pyo.
bool loadsAsCode(std::string_view name);

}  // namespace ravo::detect
