// The resource-information library, compiled here with a function that releases the answers it
// keeps. The program keeps every answer until it exits; one fuzzing process unpacks millions.
// The fuzz targets link this file instead of the library's own copy.
#include "resource_info.cc"

#include "harness.h"

void releaseAnswers()
{
    for (ri_hdl *handle : keptHandles()) {
        nvlist_free(handle->answer);
        delete handle;
    }
    keptHandles().clear();
}
