// The commands of the README and of the pages under docs/ that the batch
// tests run as they stand.
#ifndef README_BLOCK_H
#define README_BLOCK_H

#include <string>

// The README (README_PATH) and the guide (docs/guide.md under DOCS_DIR).
extern const std::string README_FILE;
extern const std::string GUIDE_FILE;

// The text of the first fenced sh block after the line that starts with
// marker in the Markdown file at path; "" when there is none.
std::string readme_block(const std::string &path, const std::string &marker);

#endif
