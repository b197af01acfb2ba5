// Dashboard job definitions: strict JSON types, object and array forms, dropped entries.
#include "dashboard/job_config.hpp"

#include <gtest/gtest.h>

namespace vyn::dashboard {
namespace {

using json = nlohmann::json;

const char* kValid = R"({"id":"j1","name":"n","schedule":"0 * * * *","source":"/s","destination":"/d",
                         "protocol":"sftp","enabled":true})";

json with(const std::string& key, const json& value) {
    json j = json::parse(kValid);
    j[key] = value;
    return j;
}

json without(const std::string& key) {
    json j = json::parse(kValid);
    j.erase(key);
    return j;
}

TEST(JobConfig, ReadsTheObjectForm) {
    auto j = json::parse(R"({"compress":"zip","privateKeyPath":"/k","password":"pw","username":"u","port":2222,
        "host":"h","oneShot":true,"enabled":false,"protocol":"anything","destination":"","source":"/s",
        "schedule":"x","name":"n","id":"7f0c","extra":{"nested":[1,2]},"oneshot":false})");
    auto job = parse_job_config(j);
    ASSERT_TRUE(job.ok()) << job.error();
    EXPECT_EQ(job->id, "7f0c");
    EXPECT_EQ(job->protocol, "anything");
    EXPECT_EQ(job->destination, "");
    EXPECT_FALSE(job->enabled);
    EXPECT_TRUE(job->one_shot);
    EXPECT_EQ(job->host, "h");
    EXPECT_EQ(job->port, 2222);
    EXPECT_EQ(job->username, "u");
    EXPECT_EQ(job->password, "pw");
    EXPECT_EQ(job->private_key_path, "/k");
    EXPECT_EQ(job->compress, "zip");

    auto minimal = parse_job_config(json::parse(kValid));
    ASSERT_TRUE(minimal.ok());
    EXPECT_FALSE(minimal->one_shot);
    EXPECT_FALSE(minimal->host || minimal->port || minimal->username || minimal->password ||
                 minimal->private_key_path || minimal->compress);
}

TEST(JobConfig, TypeRulesPerField) {
    struct Case {
        std::string name;
        json value;
        bool reads;
    };
    std::vector<Case> cases{
        {"no enabled", without("enabled"), false},
        {"no id", without("id"), false},
        {"no oneShot", without("oneShot"), true},
        {"id as number", with("id", 5), false},
        {"name as null", with("name", nullptr), false},
        {"source as array", with("source", json::array({"/s"})), false},
        {"enabled as string", with("enabled", "true"), false},
        {"enabled as 1", with("enabled", 1), false},
        {"oneShot null", with("oneShot", nullptr), false},
        {"port 70000", with("port", 70000), false},
        {"port -1", with("port", -1), false},
        {"port 22.5", with("port", 22.5), false},
        {"port 22.0", json::parse(R"({"id":"j","name":"n","schedule":"s","source":"a","destination":"b",
                                     "protocol":"p","enabled":true,"port":22.0})"),
         false},
        {"port 1e2", json::parse(R"({"id":"j","name":"n","schedule":"s","source":"a","destination":"b",
                                    "protocol":"p","enabled":true,"port":1e2})"),
         false},
        {"port as string", with("port", "22"), false},
        {"port 65535", with("port", 65535), true},
        {"port 0", with("port", 0), true},
        {"port null", with("port", nullptr), true},
        {"host null", with("host", nullptr), true},
        {"host as number", with("host", 1), false},
        {"password as bool", with("password", false), false},
        {"compress as object", with("compress", json::object()), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_job_config(c.value).ok(), c.reads) << c.name;
    }
    auto nulls = parse_job_config(with("port", nullptr));
    EXPECT_FALSE(nulls->port.has_value());
}

TEST(JobConfig, RepeatedKeyKeepsTheLastValue) {
    auto j = json::parse(R"({"id":"first","name":"n","schedule":"s","source":"a","destination":"b",
                            "protocol":"p","enabled":false,"enabled":true,"id":"second"})");
    auto job = parse_job_config(j);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->id, "second");
    EXPECT_TRUE(job->enabled);
    // A repeated key whose last value has the wrong type fails the definition.
    auto bad = json::parse(R"({"id":"a","name":"n","schedule":"s","source":"a","destination":"b",
                              "protocol":"p","enabled":true,"port":22,"port":"22"})");
    EXPECT_FALSE(parse_job_config(bad).ok());
}

TEST(JobConfig, ArrayForm) {
    auto seven = json::parse(R"(["id","n","s","/a","/b","local",true])");
    auto job = parse_job_config(seven);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->protocol, "local");
    EXPECT_TRUE(job->enabled);
    EXPECT_FALSE(job->one_shot);
    EXPECT_FALSE(job->host.has_value());

    auto full = json::parse(R"(["id","n","s","/a","/b","sftp",false,true,"h",22,"u",null,"/k","zip"])");
    job = parse_job_config(full);
    ASSERT_TRUE(job.ok());
    EXPECT_TRUE(job->one_shot);
    EXPECT_EQ(job->port, 22);
    EXPECT_FALSE(job->password.has_value());
    EXPECT_EQ(job->compress, "zip");

    EXPECT_FALSE(parse_job_config(json::parse(R"(["id","n","s","/a","/b","sftp"])")).ok());
    auto fifteen = full;
    fifteen.push_back("more");
    EXPECT_FALSE(parse_job_config(fifteen).ok());
    EXPECT_FALSE(parse_job_config(json::parse(R"(["id","n","s","/a","/b","sftp","yes"])")).ok());
    EXPECT_FALSE(parse_job_config(json::parse(R"(["id","n","s","/a","/b","sftp",true,false,"h",-1])")).ok());
    for (const char* other : {"5", "\"job\"", "null", "true"}) {
        EXPECT_FALSE(parse_job_config(json::parse(other)).ok()) << other;
    }
}

TEST(JobConfig, ListKeepsGoodEntriesInOrder) {
    auto good1 = json::parse(kValid);
    auto good2 = with("id", "j2");
    auto list = parse_job_configs(json::array({good1, 5, without("enabled"), good2}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "j1");
    EXPECT_EQ(list[1].id, "j2");
    for (const json& none : {json(), json(nullptr), json::object(), json::array(), json("jobs")}) {
        EXPECT_TRUE(parse_job_configs(none).empty()) << none.dump();
    }
}

}  // namespace
}  // namespace vyn::dashboard
