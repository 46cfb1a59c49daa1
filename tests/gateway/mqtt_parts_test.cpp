// The MQTT front end's pieces that need no broker: its keys in the
// configuration, topics, the values of set messages, when a value is worth a
// message, and the payloads.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "config.h"
#include "mqtt/mqtt_payload.h"

namespace zelgw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MqttConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zelgw-mqtt-parts-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ / "secret") << "s3cret\nsecond line\n";
    std::ofstream(dir_ / "ca.pem")
        << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(dir_ / "key.pem")
        << "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::ofstream(dir_ / "big") << std::string(70000, 'x');
  }
  void TearDown() override { fs::remove_all(dir_); }
  Config Load(const std::string& text, std::vector<ConfigError>& errors) {
    const fs::path file = dir_ / "gw.toml";
    std::ofstream(file) << text;
    return LoadConfig(file.string(), errors);
  }
  fs::path dir_;
};

constexpr const char kPlant[] =
    "[gateway]\nname = \"gw1\"\n"
    "[[line]]\nname = \"a\"\nport = \"pts/1\"\n"
    "[[tag]]\nname = \"T.1\"\nvariable = 1\n";

TEST_F(MqttConfig, EveryErrorNamesFileLineAndKey) {
  struct Case {
    std::string mqtt;      // the [mqtt] table and what follows it
    std::string expected;  // a part of the one error
  };
  const Case cases[] = {
      {"[mqtt]\nport = 1883\n", ":9:1: mqtt.host: missing (a string)"},
      {"[mqtt]\nhost = \"b\"\nport = 0\n", ":11:8: mqtt.port: 0 is out of range 1..65535"},
      {"[mqtt]\nhost = \"b\"\nprefix = \"a/+/b\"\n", ":11:10: mqtt.prefix: \"a/+/b\": one or more"},
      {"[mqtt]\nhost = \"b\"\nprefix = \"a//b\"\n", "mqtt.prefix: \"a//b\""},
      {"[mqtt]\nhost = \"b\"\nprefix = \"$SYS\"\n", "mqtt.prefix: \"$SYS\""},
      {"[mqtt]\nhost = \"b\"\nqos = 3\n", ":11:7: mqtt.qos: 3 is out of range 0..2"},
      {"[mqtt]\nhost = \"b\"\ndeadband = -1\n", ":11:12: mqtt.deadband: must not be negative"},
      {"[mqtt]\nhost = \"b\"\nkeepalive_s = 1\n", "mqtt.keepalive_s: 1 is out of range 5..65535"},
      {"[mqtt]\nhost = \"b\"\nqso = 1\n", ":11:7: mqtt.qso: unknown key"},
      {"[mqtt]\nhost = \"b\"\npassword = \"x\"\n", "mqtt.password: a password needs a username"},
      {"[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword = \"x\"\npassword_file = \"secret\"\n",
       "mqtt.password_file: give password or password_file, not both"},
      {"[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword_file = \"nothing\"\n",
       "nothing\" cannot be read: No such file or directory"},
      {"[mqtt]\nhost = \"b\"\n[mqtt.tls]\ncert_file = \"ca.pem\"\nkey_file = \"key.pem\"\n",
       "mqtt.tls.ca_file: missing: the broker's certificate authority"},
      // Only regular files of bounded size are read, and none blocks.
      {"[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword_file = \"/dev/zero\"\n",
       "\"/dev/zero\" cannot be read: is a character device, not a regular file"},
      {"[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword_file = \"fifo\"\n",
       "fifo\" cannot be read: is a FIFO, not a regular file"},
      {"[mqtt]\nhost = \"b\"\nusername = \"u\"\npassword_file = \"big\"\n",
       "big\" cannot be read: is larger than 65536 bytes"},
      {"[mqtt]\nhost = \"b\"\n[mqtt.tls]\nca_file = \".\"\n",
       "\" cannot be read: is a directory, not a regular file"},
      {"[mqtt]\nhost = \"b\"\n[mqtt.tls]\nca_file = \"secret\"\n",
       "mqtt.tls.ca_file: \"" + (dir_ / "secret").string() + "\" holds no certificate in PEM form"},
      {"[mqtt]\nhost = \"b\"\n[mqtt.tls]\nca_file = \"ca.pem\"\ncert_file = \"ca.pem\"\n"
       "key_file = \"ca.pem\"\n",
       "mqtt.tls.key_file: \"" + (dir_ / "ca.pem").string() +
           "\" holds no private key in PEM form"},
      {"[mqtt]\nhost = \"b\"\n[mqtt.tls]\nca_file = \"ca.pem\"\ncert_file = \"ca.pem\"\n",
       "mqtt.tls.cert_file: cert_file and key_file go together"},
      {"[mqtt]\nhost = \"b\"\n[[tag]]\nname = \"T.2\"\nvariable = 2\n[tag.mqtt]\nqos = 5\n",
       ":15:7: tag[2].mqtt.qos: 5 is out of range 0..2"},
      {"[mqtt]\nhost = \"b\"\n[[tag]]\nname = \"T.2\"\nvariable = 2\nmqtt = { dead = 1 }\n",
       ":14:17: tag[2].mqtt.dead: unknown key"},
      {"[mqtt]\nhost = \"b\"\ndiscovery = true\n[[tag]]\nname = \"T_1\"\nvariable = 2\n",
       "tag.name: tags \"T.1\" and \"T_1\" make the same discovery id \"a_T_1\""},
  };
  for (const Case& c : cases) {
    std::vector<ConfigError> errors;
    Load(kPlant + c.mqtt, errors);
    ASSERT_EQ(errors.size(), 1u) << c.mqtt << (errors.empty() ? "" : errors[0].Text());
    EXPECT_NE(errors[0].Text().find(c.expected), std::string::npos)
        << c.mqtt << "\n  got: " << errors[0].Text();
  }
  // The gateway's name goes into a topic.
  std::vector<ConfigError> errors;
  Load("[gateway]\nname = \"gw/1\"\n[[line]]\nname = \"a\"\nport = \"p\"\n[mqtt]\nhost = \"b\"\n",
       errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].Text().find(":2:8: gateway.name: \"gw/1\" goes into the MQTT status topic"),
            std::string::npos)
      << errors[0].Text();
}

TEST_F(MqttConfig, DefaultsOverridesAndSecretsFromAFile) {
  std::vector<ConfigError> errors;
  const Config c = Load(std::string(kPlant) +
                            "[[tag]]\nname = \"T.2\"\nvariable = 2\n"
                            "[tag.mqtt]\nqos = 0\ndeadband = 0.5\n"
                            "[mqtt]\nhost = \"b\"\nqos = 2\npublish_interval_s = 30\n"
                            "username = \"u\"\npassword_file = \"secret\"\n"
                            "[mqtt.tls]\nca_file = \"ca.pem\"\n",
                        errors);
  ASSERT_TRUE(errors.empty()) << errors[0].Text();
  EXPECT_TRUE(c.mqtt.enabled);
  EXPECT_EQ(c.mqtt.port, 8883) << "the TLS port unless one is given";
  EXPECT_EQ(c.mqtt.clientId, "gw1");
  EXPECT_EQ(c.mqtt.prefix, "zelqd");
  EXPECT_EQ(c.mqtt.password, "s3cret") << "the file's first line";
  EXPECT_EQ(c.mqtt.tls.caFile, (dir_ / "ca.pem").string()) << "relative to the file";
  const MqttTagOptions t1 = c.mqtt.For("T.1"), t2 = c.mqtt.For("T.2");
  EXPECT_EQ(t1.qos, 2);
  EXPECT_EQ(t1.deadband, 0);
  EXPECT_EQ(t1.publishIntervalSeconds, 30);
  EXPECT_EQ(t2.qos, 0);
  EXPECT_EQ(t2.deadband, 0.5);
  EXPECT_EQ(t2.publishIntervalSeconds, 30);
  // Without [mqtt] the front end is off; a reload cannot switch it on.
  const Config off = Load(kPlant, errors);
  EXPECT_FALSE(off.mqtt.enabled);
  EXPECT_EQ(RestartOnlyChanges(off, c), "[mqtt]");
  Config tuned = c;
  tuned.mqtt.defaults.deadband = 3;
  EXPECT_EQ(RestartOnlyChanges(c, tuned), "") << "publishing options apply at a reload";
}

TEST(MqttTopics, SetTopicsAreParsedAndNothingElse) {
  struct Case {
    std::string topic;
    const char* line;  // nullptr: not a set topic
    const char* tag;
  };
  const Case cases[] = {
      {"plant/site/boiler/TIC101.SP/set", "boiler", "TIC101.SP"},
      {"plant/site/boiler/$STOP/set", "boiler", "$STOP"},
      {"plant/site/boiler/TIC101.SP/set/result", nullptr, nullptr},
      {"plant/site/boiler/TIC101.SP", nullptr, nullptr},
      {"plant/site/boiler/set", nullptr, nullptr},
      {"plant/site/boiler/a/b/set", nullptr, nullptr},
      {"plant/site//x/set", nullptr, nullptr},
      {"plant/sites/boiler/x/set", nullptr, nullptr},
      {"other/site/boiler/x/set", nullptr, nullptr},
      {"plant/site/boiler/a+b/set", nullptr, nullptr},
      {std::string("plant/site/boiler/a\0b/set", 25), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto set = mqtt::ParseSetTopic("plant/site", c.topic);
    ASSERT_EQ(set.has_value(), c.line != nullptr) << c.topic;
    if (set) {
      EXPECT_EQ(set->line, c.line);
      EXPECT_EQ(set->tag, c.tag);
    }
  }
  // Answers go where the request asks, unless that is where the gateway
  // alone speaks.
  const struct {
    const char* topic;
    bool allowed;
  } answers[] = {
      {"clients/hmi-3/answers", true},
      {"clients/set/answers", true},
      {"plant/sites/answers", true},
      // Under the prefix the gateways sharing it publish and take writes;
      // a set topic anywhere may be another gateway's.
      {"plant/site/hmi/answers", false},
      {"plant/site/kiln/TIC9.SP/set", false},
      {"plant/site/boiler/TIC101.SP/set/result", false},
      {"plant/site", false},
      {"other/kiln/TIC9.SP/set", false},
      {"set", false},
      {"plant/site/boiler/TIC101.PV", false},
      {"plant/site/boiler/$STOP", false},
      {"plant/site/boiler/$health", false},
      {"plant/site/gw1/status", false},
      {"homeassistant/sensor/gw1/x/config", false},
      {"clients/+/answers", false},
      {"", false},
  };
  for (const auto& a : answers) {
    EXPECT_EQ(mqtt::AnswerTopicAllowed(a.topic, mqtt::Topics{"plant/site"}, "gw1", "homeassistant"),
              a.allowed)
        << a.topic;
    // A request naming it is answered there, or on its own .../set/result.
    const auto r = mqtt::ReadSetMessage("plant/site/boiler/SP/set", "1", a.topic,
                                        mqtt::Topics{"plant/site"}, "gw1", "homeassistant");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answerTopic, a.allowed ? a.topic : "plant/site/boiler/SP/set/result") << a.topic;
    EXPECT_EQ(r->responseRefused, !a.allowed && *a.topic != 0) << a.topic;
  }
  const mqtt::Topics t{"plant/site"};
  EXPECT_EQ(t.Value("boiler", "T"), "plant/site/boiler/T");
  EXPECT_EQ(t.Result("boiler", "T"), "plant/site/boiler/T/set/result");
  EXPECT_EQ(t.Health("boiler"), "plant/site/boiler/$health");
  EXPECT_EQ(t.Status("gw1"), "plant/site/gw1/status");
  EXPECT_EQ(t.SetFilter("boiler"), "plant/site/boiler/+/set");
}

TEST(MqttPayloads, SetValues) {
  struct Case {
    std::string payload;
    bool stop;
    double value;        // when reason is nullptr
    const char* reason;  // a part of the reason of a refusal
  };
  const Case cases[] = {
      {"42.5", false, 42.5, nullptr},
      {" -7\n", false, -7, nullptr},
      {"1e3", false, 1000, nullptr},
      {"{\"value\": 12.25}", false, 12.25, nullptr},
      {"{\"value\": 1, \"unit\": \"degC\"}", false, 1, nullptr},
      {"", false, 0, "empty message"},
      {"abc", false, 0, "not a number"},
      {"\"42\"", false, 0, "not a number"},
      {"[42]", false, 0, "not a number"},
      {"{\"val\": 1}", false, 0, "no \"value\""},
      {"nan", false, 0, "not a number"},
      {"inf", false, 0, "not a number"},
      {"true", false, 0, "for $STOP only"},
      {"true", true, 1, nullptr},
      {"{\"value\": false}", true, 0, nullptr},
      {"1", true, 1, nullptr},
      {"2", true, 0, "$STOP takes 0 (run) or 1 (suspend)"},
      {"               1", false, 1, nullptr},
      {std::string(300, ' ') + "1", false, 0, "too long for a value"},
      // Decimal numbers only, and all of the message.
      {"+5", false, 5, nullptr},
      {".5", false, 0.5, nullptr},
      {"5.", false, 5, nullptr},
      {"-2.5E-1", false, -0.25, nullptr},
      {"0x1A", false, 0, "not a number"},
      {"0x1p4", false, 0, "not a number"},
      {"infinity", false, 0, "not a number"},
      {"-nan", false, 0, "not a number"},
      {"1e", false, 0, "not a number"},
      {"1_000", false, 0, "not a number"},
      {"1e999", false, 0, "not a finite number"},
      {"{\"value\": 1e999}", false, 0, "not a number"},
      {std::string("42\0garbage", 10), false, 0, "control character"},
      {std::string("{\"value\": 1}\0x", 14), false, 0, "control character"},
      {std::string("1\x01", 2), false, 0, "control character"},
  };
  for (const Case& c : cases) {
    const auto got = mqtt::ParseSetValue(c.payload, c.stop);
    if (c.reason == nullptr) {
      ASSERT_TRUE(std::holds_alternative<double>(got)) << c.payload << ": " << std::get<1>(got);
      EXPECT_EQ(std::get<double>(got), c.value) << c.payload;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.payload;
      EXPECT_NE(std::get<std::string>(got).find(c.reason), std::string::npos)
          << c.payload << ": " << std::get<std::string>(got);
    }
  }
}

TagState Read(std::uint32_t raw, double value, Quality quality = Quality::Good) {
  TagState s;
  s.name = "T";
  s.line = "a";
  s.raw = raw;
  s.value = value;
  s.quality = quality;
  s.ageSeconds = quality == Quality::Bad ? -1 : 0.1;
  return s;
}

TEST(MqttPayloads, ChangesWorthAMessage) {
  const mqtt::Published never;
  const mqtt::Published at10 = mqtt::Remember(Read(100, 10.0));
  const mqtt::Published unread = mqtt::Remember(Read(0, 0, Quality::Bad));
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const mqtt::Published atNaN = mqtt::Remember(Read(0x7FC00000, kNaN));
  const mqtt::Published atInf = mqtt::Remember(Read(0x7F800000, kInf));
  struct Case {
    const char* what;
    const mqtt::Published& last;
    TagState now;
    double deadband;
    bool publish;
  };
  const Case cases[] = {
      {"the first message", never, Read(100, 10.0), 5, true},
      {"the same raw value", at10, Read(100, 10.0), 0, false},
      {"any other raw value without a deadband", at10, Read(101, 10.1), 0, true},
      {"within the deadband", at10, Read(105, 10.5), 1, false},
      {"on the deadband", at10, Read(110, 11.0), 1, false},
      {"beyond the deadband", at10, Read(111, 11.1), 1, true},
      {"beyond it downwards", at10, Read(89, 8.9), 1, true},
      {"quality only", at10, Read(100, 10.0, Quality::Stale), 1, true},
      {"the first value", unread, Read(0, 0.0), 1, true},
      {"still unread", unread, Read(0, 0, Quality::Bad), 1, false},
      // A comparison with NaN is false, a change to or from it is not.
      {"to NaN", at10, Read(0x7FC00000, kNaN), 1, true},
      {"from NaN", atNaN, Read(0x40A00000, 5.0), 1, true},
      {"NaN again", atNaN, Read(0x7FC00000, kNaN), 1, false},
      {"NaN again without a deadband", atNaN, Read(0x7FC00000, kNaN), 0, false},
      {"to infinity", at10, Read(0x7F800000, kInf), 1, true},
      {"infinity again", atInf, Read(0x7F800000, kInf), 1, false},
      {"from infinity", atInf, Read(100, 10.0), 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mqtt::Changed(c.last, c.now, c.deadband), c.publish) << c.what;
  }
}

TEST(MqttPayloads, ValuesHealthAnswersAndDiscovery) {
  TagState t = Read(215, 215 * 0.1);
  t.unit = "degC";
  t.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1796746506874));
  EXPECT_EQ(mqtt::ValuePayload(t),
            "{\"value\":21.5,\"raw\":215,\"unit\":\"degC\",\"quality\":\"good\","
            "\"timestamp\":\"2026-12-08T16:15:06.874Z\"}");
  TagState f = Read(0x3DCCCCCD, 0.1f);  // float32 0.1
  f.type = zeltools::ValueType::Float32;
  EXPECT_EQ(json::parse(mqtt::ValuePayload(f))["value"], 0.1);
  TagState bad = Read(0, 0, Quality::Bad);
  bad.reason = "not read yet";
  const json b = json::parse(mqtt::ValuePayload(bad));
  EXPECT_TRUE(b["value"].is_null() && b["raw"].is_null() && b["timestamp"].is_null());
  EXPECT_EQ(b["reason"], "not read yet");

  LineHealth h;
  h.state = LineState::Reopening;
  h.lastFailure = "time-out";
  h.transfers[0][2] = 3;
  const json health = json::parse(mqtt::HealthPayload(h, std::chrono::system_clock::now()));
  EXPECT_EQ(health["state"], "reopening");
  EXPECT_EQ(health["transfers"]["read"]["failed"], 3);
  EXPECT_EQ(health["last_failure"]["reason"], "time-out");

  struct Answer {
    Status status;
    const char* result;
  };
  for (const Answer& a : {Answer{Status::Ok, "ok"}, Answer{Status::Failed, "failed"},
                          Answer{Status::Suspended, "refused"}, Answer{Status::LineDown, "refused"},
                          Answer{Status::Busy, "refused"}, Answer{Status::Rejected, "refused"}}) {
    const json answer = json::parse(mqtt::AnswerPayload("a", "T", 1.5, a.status, "why"));
    EXPECT_EQ(answer["result"], a.result);
    EXPECT_EQ(answer["status"], StatusName(a.status));
    EXPECT_EQ(answer.contains("reason"), a.status != Status::Ok);
    EXPECT_EQ(answer["request"]["value"], 1.5);
    // Names from a topic that are not UTF-8 are replaced, not thrown at.
    EXPECT_NO_THROW(json::parse(mqtt::AnswerPayload("a", "T\xff", 1.5, a.status, "no tag T\xff")));
    // An answer that reaches a set topic all the same is no write.
    EXPECT_TRUE(std::holds_alternative<std::string>(
        mqtt::ParseSetValue(mqtt::AnswerPayload("a", "T", 1.5, a.status, "why"), false)));
  }

  MqttSettings s;
  s.prefix = "p";
  zeltools::PlantTag tag;
  tag.name = "TIC101.SP";
  tag.line = "boiler";
  tag.unit = "degC";
  tag.scale = 0.1;
  tag.writable = true;
  auto d = mqtt::TagDiscovery(tag, s, "gw 1", "1.0");
  EXPECT_EQ(d.topic, "homeassistant/number/gw_1/boiler_TIC101_SP/config");
  json c = json::parse(d.payload);
  EXPECT_EQ(c["command_topic"], "p/boiler/TIC101.SP/set");
  EXPECT_EQ(c["state_topic"], "p/boiler/TIC101.SP");
  EXPECT_NEAR(c["min"].get<double>(), -214748364.8, 1e-6);
  EXPECT_NEAR(c["max"].get<double>(), 214748364.7, 1e-6);
  EXPECT_EQ(c["availability"][0]["topic"], "p/gw 1/status");
  tag.writable = false;
  d = mqtt::TagDiscovery(tag, s, "gw 1", "1.0");
  EXPECT_EQ(d.topic, "homeassistant/sensor/gw_1/boiler_TIC101_SP/config");
  EXPECT_FALSE(json::parse(d.payload).contains("command_topic"));
  c = json::parse(mqtt::StopDiscovery("boiler", s, "gw 1", "1.0").payload);
  EXPECT_EQ(c["command_topic"], "p/boiler/$STOP/set");
}

}  // namespace
}  // namespace zelgw
