#include "controllers/spam_count.h"

#include "models/am/sender_object.h"

namespace vq::controllers {

namespace {

class activitySpamCounter : public SpamCounter {
public:
    explicit activitySpamCounter(std::shared_ptr<const models::am::Env> env) : env_(std::move(env)) {}
    core::Status IncrSpam(const core::Context& ctx, const TessarinReq& req) override {
        // The process's state is taken at the first count, not when the store is built: by then
        // start-up has loaded the server limits it needs.
        return activitymonitor::IncrSpam(ctx, env_ ? env_ : models::am::DefaultEnv(), req);
    }

private:
    std::shared_ptr<const models::am::Env> env_;
};

}  // namespace

std::shared_ptr<SpamCounter> NewActivitySpamCounter(std::shared_ptr<const models::am::Env> env) {
    return std::make_shared<activitySpamCounter>(std::move(env));
}

core::WaitGroup& DetachedTasks() {
    // Never destroyed: a task may still be finishing while static objects go away at exit.
    static core::WaitGroup* group = new core::WaitGroup();
    return *group;
}

}  // namespace vq::controllers
