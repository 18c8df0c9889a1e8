// The anchors of the Node benchmarks, written with node-addon-api alone as a careful user
// would: a function that sums two numbers, and a persistent native thread that settles
// Promises through one thread-safe function.
#include <napi.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Adds two numbers, either at once or on a native thread that answers through a Promise. In the
// second case the JavaScript thread queues a Job under the mutex, the worker thread adds and
// passes the job to the thread-safe function, and settle resolves the deferred back on the
// JavaScript thread. A Job has one owner at a time, and whoever holds it last deletes it.
Napi::Value sum(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), info[0].As<Napi::Number>().DoubleValue() +
                                             info[1].As<Napi::Number>().DoubleValue());
}

struct Job {
    napi_deferred deferred;
    double a, b, sum;
};

struct Worker;
void settle(Napi::Env env, Napi::Function, Worker* worker, Job* job);
using Settler = Napi::TypedThreadSafeFunction<Worker, Job, settle>;

// Owned by its thread-safe function, whose finalizer joins the thread: nothing outlives the
// environment.
struct Worker {
    Settler settler;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> jobs;
    bool stopping = false;
    std::size_t pending = 0;  // JavaScript thread only

    void run() {
        std::deque<Job*> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                // Stopping wins over queued jobs: they stay in the deque, and the finalizer
                // deletes them after the join.
                if (stopping) return;
                // Takes the whole queue at once, so that sumLater can go on queuing while the sums
                // are made without the mutex.
                batch.swap(jobs);
            }
            for (Job* job : batch) {
                job->sum = job->a + job->b;
                // A refused job never reaches settle, so it is freed here.
                if (settler.BlockingCall(job) != napi_ok) delete job;
            }
            batch.clear();
        }
    }
};

void settle(Napi::Env env, Napi::Function, Worker* worker, Job* job) {
    // Calls still queued when the environment is torn down arrive with a null env: no Promise can
    // be settled then, and only the job is freed.
    if (env != nullptr) {
        napi_resolve_deferred(env, job->deferred, Napi::Number::New(env, job->sum));
        // An idle anchor does not keep the process alive.
        if (--worker->pending == 0) worker->settler.Unref(env);
    }
    delete job;
}

Napi::Value sumLater(const Napi::CallbackInfo& info) {
    auto* worker = static_cast<Worker*>(info.Data());
    Napi::Env env = info.Env();
    napi_deferred deferred;
    napi_value promise;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
    auto* job = new Job{deferred, info[0].As<Napi::Number>().DoubleValue(),
                        info[1].As<Napi::Number>().DoubleValue(), 0};
    // Two overlapping calls take the count through 0, 1, 2, 1, 0: one Ref here and one Unref in
    // settle.
    if (worker->pending++ == 0) worker->settler.Ref(env);
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->jobs.push_back(job);
    }
    worker->wake.notify_one();
    return Napi::Value(env, promise);
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    auto* worker = new Worker;
    worker->settler =
        Settler::New(env, "anchorSettler", 0, 1, worker, [](Napi::Env, void*, Worker* self) {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->stopping = true;
            }
            self->wake.notify_one();
            self->thread.join();
            for (Job* job : self->jobs) delete job;
            delete self;
        });
    // Matches a pending count of 0.
    worker->settler.Unref(env);
    worker->thread = std::thread([worker] { worker->run(); });
    exports.Set("sum", Napi::Function::New(env, sum, "sum"));
    exports.Set("sumLater", Napi::Function::New(env, sumLater, "sumLater", worker));
    return exports;
}

}  // namespace

NODE_API_MODULE(lumo_bench_anchor, init)
