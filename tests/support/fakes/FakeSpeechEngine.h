#pragma once

#include "platform/Scheduler.h"
#include "platform/SpeechEngine.h"

#include <deque>
#include <functional>

namespace plumo {

// A speech engine whose answers the test decides. Calls are recorded; each
// answer is delivered through the scheduler like a real worker's.
class FakeSpeechEngine final : public SpeechEngine {
  public:
    struct Call {
        std::vector<float> samples;
        SpeechDecodingOptions options;
    };
    using Answer = Result<std::vector<SpeechEngineResult>>;

    explicit FakeSpeechEngine(Scheduler& scheduler) : scheduler_(scheduler) {}

    std::vector<Call> calls;
    // Answers given in order; when empty, `defaultAnswer`.
    std::deque<Answer> answers;
    Answer defaultAnswer = std::vector<SpeechEngineResult>{{"hello world", "en"}};
    // When true, calls wait in `pending` until the test resolves them.
    bool holdAnswers = false;
    std::vector<Async<Answer>::Resolver> pending;

    Async<Answer> transcribeAudio(std::vector<float> samples, SpeechDecodingOptions options) override {
        calls.push_back({std::move(samples), std::move(options)});
        auto [async, resolver] = Async<Answer>::make(scheduler_);
        if (holdAnswers) {
            pending.push_back(resolver);
            return async;
        }
        Answer answer = defaultAnswer;
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        resolver.resolve(std::move(answer));
        return async;
    }

  private:
    Scheduler& scheduler_;
};

// Creates FakeSpeechEngines; records every configuration. Creation outcomes can be
// scripted per call (an error) and held until the test releases them.
class FakeSpeechEngineFactory final : public SpeechEngineFactory {
  public:
    using Outcome = Result<std::shared_ptr<SpeechEngine>>;

    explicit FakeSpeechEngineFactory(Scheduler& scheduler) : scheduler_(scheduler) {}

    std::vector<SpeechEngineConfiguration> configurations;
    // Errors to fail the next creations with, in order; when empty, creation succeeds.
    std::deque<std::optional<Error>> failures;
    bool holdCreations = false;
    std::vector<std::pair<Async<Outcome>::Resolver, Outcome>> pending;
    std::vector<std::shared_ptr<FakeSpeechEngine>> created;

    Async<Outcome> create(SpeechEngineConfiguration configuration) override {
        configurations.push_back(configuration);
        std::optional<Error> failure;
        if (!failures.empty()) {
            failure = failures.front();
            failures.pop_front();
        }
        Outcome outcome = failure ? Outcome(*failure) : Outcome(makeEngine());
        auto [async, resolver] = Async<Outcome>::make(scheduler_);
        if (holdCreations) {
            pending.emplace_back(resolver, std::move(outcome));
        } else {
            resolver.resolve(std::move(outcome));
        }
        return async;
    }
    void releaseAll() {
        auto held = std::move(pending);
        pending.clear();
        for (auto& [resolver, outcome] : held) resolver.resolve(std::move(outcome));
    }

  private:
    std::shared_ptr<SpeechEngine> makeEngine() {
        auto engine = std::make_shared<FakeSpeechEngine>(scheduler_);
        created.push_back(engine);
        return engine;
    }
    Scheduler& scheduler_;
};

}  // namespace plumo
