#pragma once
// A project folder, a home folder and a local OpenAI-compatible model server
// for tests that run the binary with or without a model backend.

#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/model_server.hpp"

namespace testsupport {

class ModelProjectTest : public ::testing::Test {
protected:
    /// A clean environment in the project folder; withModel points the
    /// OpenAI backend at the local model server.
    RunOptions options(bool withModel) const {
        RunOptions o;
        o.dir = project.path();
        o.cleanEnv = true;
        o.env = {{"HOME", home.path()}, {"NO_PROXY", "127.0.0.1,localhost"}};
        if (withModel) {
            o.env["OPENAI_API_KEY"] = "sk-model-key";
            o.env["OPENAI_BASE_URL"] = model.origin() + "/v1";
        }
        return o;
    }

    TempDir project;
    TempDir home;
    ModelServer model{ModelServer::Format::OpenAI};
};

}  // namespace testsupport
