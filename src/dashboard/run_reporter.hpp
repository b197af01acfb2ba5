// The dashboard's record of a job's run, as `jobs run-now` and the server sync keep it: the run is
// created before the job runs and finished with the job's outcome. The null reporter stands for "no
// dashboard": it creates and finishes nothing.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "dashboard/client.hpp"

namespace vyn::dashboard {

// "completed" after a success, else "failed" with the failure text.
JobRunUpdate run_update(const Result<std::string, std::string>& outcome);

class RunReporter {
public:
    RunReporter() = default;  // the null reporter
    explicit RunReporter(DashboardClient client) : client_(std::move(client)) {}

    // The new run's id, or the failure text; none from the null reporter.
    std::optional<Result<std::string, std::string>> create(const std::string& job_id) const;

    // Finishes the run with the job's outcome (its value is not sent); success from the null reporter.
    Result<void, std::string> finish(const std::string& job_id, const std::string& run_id,
                                     const Result<std::string, std::string>& outcome) const;

private:
    std::optional<DashboardClient> client_;
};

}  // namespace vyn::dashboard
