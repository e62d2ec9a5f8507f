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

}  // namespace kelvara_export

#endif
