/*
 * Interns the text of each name in QV_NAME_LIST once and stores it in the shared table N.
 */
#include "py/names.hpp"

namespace qv::py {

Names N;

int init_names() {
#define QV_NAME_INIT(m, s)                          \
    if (!N.m && !(N.m = PyUnicode_InternFromString(s))) \
        return -1;
    QV_NAME_LIST(QV_NAME_INIT)
#undef QV_NAME_INIT
    return 0;
}

}  // namespace qv::py
