// The retrieval of kelvara-export, over the domain list that kelvara's own code has built.
#ifndef KELVARA_EXPORT_RETRIEVAL_H
#define KELVARA_EXPORT_RETRIEVAL_H

#include "export_model.h"
#include "kelvara.h"

namespace kelvara_export {

// Asks every domain of domainBrdList as kelvara would, with the flag word of the command line,
// and gathers what the answers say; boardIds is the command line's board-id array (null with -d).
// Throws std::bad_alloc only.
Document gatherDocument(int reportFlags, const BoardId *boardIds);

// The report type of the command line, as the document names it ("byboard").
std::string reportName(int reportFlags);

// A message as printf would print it from the format, without its newline: the text of an error
// of the document. Throws std::bad_alloc only.
std::string formatMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvara_export

#endif
