#include "controllers/spam_count.h"

#include <cassert>

#include "models/am/sender_object.h"

namespace vq::controllers {

namespace {

class activitySpamCounter : public SpamCounter {
public:
    explicit activitySpamCounter(std::function<std::shared_ptr<const models::am::Env>()> env) : env_(std::move(env)) {
        assert(env_ && "the activity spam counter needs its environment");
    }
    core::Status IncrSpam(const core::Context& ctx, const TessarinReq& req) override {
        // The state is taken at each count, not when the store is built: the process's is built
        // at the first one, once start-up has loaded the server limits it needs.
        return activitymonitor::IncrSpam(ctx, env_(), req);
    }

private:
    std::function<std::shared_ptr<const models::am::Env>()> env_;
};

}  // namespace

std::shared_ptr<SpamCounter> NewActivitySpamCounter(std::function<std::shared_ptr<const models::am::Env>()> env) {
    return std::make_shared<activitySpamCounter>(std::move(env));
}

core::WaitGroup& DetachedTasks() {
    // Never destroyed: a task may still be finishing while static objects go away at exit.
    static core::WaitGroup* group = new core::WaitGroup();
    return *group;
}

}  // namespace vq::controllers
