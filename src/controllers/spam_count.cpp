#include "controllers/spam_count.h"

namespace vq::controllers {

core::WaitGroup& DetachedTasks() {
    // Never destroyed: a task may still be finishing while static objects go away at exit.
    static core::WaitGroup* group = new core::WaitGroup();
    return *group;
}

}  // namespace vq::controllers
