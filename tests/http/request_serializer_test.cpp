// Request serializers: default headers, parameters in the URL or the body, explicitly set
// properties, custom query callbacks, JSON and property-list bodies, copying and archiving.
#include "http/request_serializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "http/json_request_serializer.h"
#include "http/property_list_request_serializer.h"
#include "platform/foundation/locale.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "serializer_checks.h"

namespace {

std::string bodyText(const ZRBURLRequestPtr& request) {
  auto bytes = request->HTTPBody().bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string header(const ZRBURLRequestPtr& request, std::string_view field) {
  return request->valueForHTTPHeaderField(field).value_or("<none>");
}

ZRBURLRequestPtr build(const ZRBHS_HTTPRequestSerializerPtr& serializer, std::string_view method,
                       std::string_view url, const ZRBValue& parameters = {}, ZRBErrorPtr* error = nullptr) {
  return serializer->requestWithMethod(method, url, parameters, error);
}

using QueryResult = std::optional<std::string>;

class RequestSerializer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRBLocale::setPreferredLanguages(std::vector<std::string>{"en-US", "de"});
    ZRBBundle::mainBundle()->setInfoDictionary(
        ZRBValue::dictionary({{"CFBundleExecutable", "CamApp"}, {"CFBundleShortVersionString", "2.1"}}));
  }
  void TearDown() override {
    ZRBLocale::setPreferredLanguages(std::nullopt);
    ZRBBundle::mainBundle()->resetInfoDictionary();
    ZRBDevice::currentDevice()->setScreenScale(1);
  }
};

TEST_F(RequestSerializer, DefaultHeadersCarryLanguagesAndTheUserAgent) {
  EXPECT_EQ(ZRBHS_AcceptLanguageHeaderValue({"a", "b", "c", "d", "e", "f", "g", "h"}),
            "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
  EXPECT_EQ(ZRBHS_AcceptLanguageHeaderValue({}), "");

  ZRBDevice::currentDevice()->setScreenScale(2);
  const auto& device = *ZRBDevice::currentDevice();
  auto request = build(ZRBHS_HTTPRequestSerializer::serializer(), "GET", "http://example.com/p");
  EXPECT_EQ(header(request, "User-Agent"),
            "CamApp/2.1 (" + device.model() + "; iOS " + device.systemVersion() + "; Scale/2.00)");
  EXPECT_EQ(header(request, "Accept-Language"), "en-US;q=1, de;q=0.9");

  // Fallbacks: the bundle identifier and the build version.
  ZRBBundle::mainBundle()->setInfoDictionary(
      ZRBValue::dictionary({{"CFBundleIdentifier", "com.example.cam"}, {"CFBundleVersion", "77"}}));
  EXPECT_EQ(ZRBHS_DefaultUserAgent().rfind("com.example.cam/77 (", 0), 0u);

  // Text that is not ASCII is spelled in ASCII through ICU: other scripts are romanised, never lost
  // (a name in Cyrillic or Han still gives a product token).
  struct Case {
    const char* name;
    const char* product;
  };
  for (const Case& c : {Case{"Cam\xC3\xA9ra \xC3\x86r\xC3\xB8"
                             "e\xCC\x81",
                             "Camera AEroe"},
                        Case{"\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0", "Kamera"},
                        Case{"\xE7\x9B\xB8\xE6\x9C\xBA", "xiang ji"}}) {
    ZRBBundle::mainBundle()->setInfoDictionary(
        ZRBValue::dictionary({{"CFBundleExecutable", c.name}, {"CFBundleVersion", "1"}}));
    std::string userAgent = ZRBHS_DefaultUserAgent();
    EXPECT_EQ(userAgent.substr(0, userAgent.find('/')), c.product);
  }
}

// The defaults are derived once and shared; each thing they derive from, changed, shows in the next
// serializer, while one made before keeps what it had.
TEST_F(RequestSerializer, DefaultHeadersFollowChangesOfWhatTheyDeriveFrom) {
  struct Case {
    const char* change;
    std::function<void()> apply;
    const char* field;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"language override", [] { ZRBLocale::setPreferredLanguages(std::vector<std::string>{"fr"}); },
       "Accept-Language", "fr;q=1"},
      {"information map",
       [] {
         ZRBBundle::mainBundle()->setInfoDictionary(
             ZRBValue::dictionary({{"CFBundleExecutable", "Other"}, {"CFBundleVersion", "9"}}));
       },
       "User-Agent", "Other/9 ("},
      {"screen scale", [] { ZRBDevice::currentDevice()->setScreenScale(3); }, "User-Agent", "Scale/3.00)"},
  };
  for (const Case& c : cases) {
    auto before = ZRBHS_HTTPRequestSerializer::serializer();
    const std::string previous = before->valueForHTTPHeaderField(c.field).value_or("");
    c.apply();
    const std::string now =
        ZRBHS_HTTPRequestSerializer::serializer()->valueForHTTPHeaderField(c.field).value_or("");
    EXPECT_NE(now.find(c.expected), std::string::npos) << c.change << ": " << now;
    EXPECT_EQ(before->valueForHTTPHeaderField(c.field), previous) << c.change;
  }
}

TEST_F(RequestSerializer, DefaultHeadersLoseToTheRequestsOwn) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  serializer->setValueForHTTPHeaderField("1", "X-Trace");
  serializer->setValueForHTTPHeaderField("text/plain", "Content-Type");
  serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");

  auto request = std::make_shared<ZRBMutableURLRequest>(ZRBURL::URLWithString("http://h/"));
  request->setHTTPMethod("POST");
  request->setValue("mine", "x-trace");
  auto serialized = serializer->requestBySerializingRequest(request, ZRBValue::dictionary({{"a", 1}}));
  EXPECT_EQ(header(serialized, "X-Trace"), "mine");
  // A Content-Type from the serializer's headers counts as the request's own before the form type.
  EXPECT_EQ(header(serialized, "Content-Type"), "text/plain");
  EXPECT_EQ(header(serialized, "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_FALSE(request->HTTPBody()) << "the given request is left alone";
}

// A request without fields gets the defaults made once and shared; one with fields gets them one
// by one. Both must come out as if added one by one: first spelling wins among names that differ
// only in case, and the request's own fields stay first.
TEST_F(RequestSerializer, DefaultHeadersReachBareAndFilledRequestsAlike) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  serializer->setValueForHTTPHeaderField(std::nullopt, "Accept-Language");
  serializer->setValueForHTTPHeaderField("1", "X-Dup");
  serializer->setValueForHTTPHeaderField("2", "x-dup");
  serializer->setValueForHTTPHeaderField("", "X-Empty");
  const std::string userAgent = ZRBHS_DefaultUserAgent();
  using Fields = std::vector<ZRBHTTPHeaderFields::Field>;

  auto bare = build(serializer, "GET", "http://h/");
  auto second = build(serializer, "GET", "http://h/other");
  const Fields expected{{"User-Agent", userAgent}, {"X-Dup", "1"}, {"X-Empty", ""}};
  EXPECT_EQ(bare->headerFields().fields(), expected);
  EXPECT_EQ(second->headerFields().fields(), expected);

  auto own = std::make_shared<ZRBMutableURLRequest>(ZRBURL::URLWithString("http://h/"));
  own->setValue("mine", "x-DUP");
  own->setValue("0", "A");
  auto filled = serializer->requestBySerializingRequest(own, ZRBValue());
  EXPECT_EQ(filled->headerFields().fields(),
            (Fields{{"x-DUP", "mine"}, {"A", "0"}, {"User-Agent", userAgent}, {"X-Empty", ""}}));

  // A change to one request, or to the serializer, reaches no other request.
  auto changed = std::dynamic_pointer_cast<ZRBMutableURLRequest>(bare);
  ASSERT_TRUE(changed);
  changed->setValue("changed", "X-Dup");
  serializer->setValueForHTTPHeaderField("3", "X-Dup");
  EXPECT_EQ(second->headerFields().fields(), expected);
  EXPECT_EQ(header(build(serializer, "GET", "http://h/"), "X-Dup"), "3");
}

TEST_F(RequestSerializer, ParametersGoIntoTheURLOrAFormBodyByMethod) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  ZRBValue a1 = ZRBValue::dictionary({{"a", 1}});
  struct Case {
    std::string method, url;
    ZRBValue parameters;
    std::string expectedURL;
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  } cases[] = {
      {"GET", "http://h/p", a1, "http://h/p?a=1", std::nullopt},
      {"GET", "http://h/p?x=0", a1, "http://h/p?x=0&a=1", std::nullopt},
      {"GET", "http://h/p?", a1, "http://h/p?&a=1", std::nullopt},
      {"head", "http://h/p", a1, "http://h/p?a=1", std::nullopt},
      {"DELETE", "http://h/p", a1, "http://h/p?a=1", std::nullopt},
      {"GET", "http://h/p?x=0", ZRBValue::dictionary({}), "http://h/p?x=0", std::nullopt},
      {"POST", "http://h/p?x=0", ZRBValue::dictionary({{"b", "x y"}, {"a", ZRBValue::array({1, 2})}}),
       "http://h/p?x=0", "a%5B%5D=1&a%5B%5D=2&b=x%20y"},
      // Body methods get a body even without parameters.
      {"PUT", "http://h/p", ZRBValue(), "http://h/p", ""},
  };
  for (const auto& c : cases) {
    auto request = build(serializer, c.method, c.url, c.parameters);
    EXPECT_EQ(request->URL()->absoluteString(), c.expectedURL) << c.method << " " << c.url;
    EXPECT_EQ(request->HTTPBody().isData(), c.body.has_value()) << c.method << " " << c.url;
    EXPECT_EQ(bodyText(request), c.body.value_or(""));
    EXPECT_EQ(header(request, "Content-Type"), c.body ? "application/x-www-form-urlencoded" : "<none>");
  }

  // Only the listed methods use the URL.
  serializer->setHTTPMethodsEncodingParametersInURI({"GET"});
  auto moved = build(serializer, "DELETE", "http://h/p", a1);
  EXPECT_EQ(moved->URL()->absoluteString(), "http://h/p");
  EXPECT_EQ(bodyText(moved), "a=1");

  // The body is the query in the serializer's encoding.
  serializer->setStringEncoding(ZRBISOLatin1StringEncoding);
  serializer->setQueryStringSerializationWithBlock(
      [](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr*) { return QueryResult("\xC3\xA9"); });
  EXPECT_EQ(bodyText(build(serializer, "POST", "http://h/", a1)), "\xE9");
}

TEST_F(RequestSerializer, CustomQueryCallbacksAndStyles) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  ZRBValue v7 = ZRBValue::dictionary({{"v", 7}});
  serializer->setQueryStringSerializationWithBlock(
      [](const ZRBURLRequestPtr& request, const ZRBValue& parameters, ZRBErrorPtr*) {
        return QueryResult(request->URL()->path() + "=" + parameters["v"].description());
      });
  EXPECT_EQ(build(serializer, "GET", "http://h/p", v7)->URL()->absoluteString(), "http://h/p?/p=7");

  // An error from the callback fails the serialization with that error.
  auto failure = ZRBError::make("test", 42);
  serializer->setQueryStringSerializationWithBlock(
      [&](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr* error) {
        *error = failure;
        return QueryResult("ignored");
      });
  ZRBErrorPtr error;
  EXPECT_FALSE(build(serializer, "GET", "http://h/p", v7, &error));
  EXPECT_EQ(error, failure);
  EXPECT_TRUE(build(serializer, "GET", "http://h/p")) << "without parameters the callback is not asked";

  // A style drops the callback; a style without rules makes no query.
  serializer->setQueryStringSerializationWithStyle(static_cast<ZRBHS_QueryStringSerializationStyle>(1));
  EXPECT_EQ(build(serializer, "GET", "http://h/p", v7)->URL()->absoluteString(), "http://h/p");
  EXPECT_EQ(bodyText(build(serializer, "POST", "http://h/p", v7)), "");
}

TEST_F(RequestSerializer, OnlyExplicitlySetPropertiesReachTheRequest) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  // The serializer's initial values differ from the request's; setting one still counts.
  serializer->setAllowsCellularAccess(false);
  serializer->setTimeoutInterval(15);
  serializer->setCachePolicy(ZRBURLRequestReturnCacheDataElseLoad);
  auto request = build(serializer, "GET", "http://h/");
  EXPECT_FALSE(request->allowsCellularAccess());
  EXPECT_TRUE(request->HTTPShouldHandleCookies());
  EXPECT_EQ(request->timeoutInterval(), 15);
  EXPECT_EQ(request->cachePolicy(), ZRBURLRequestReturnCacheDataElseLoad);

  // By name: a number sets and marks, the null object clears the mark only.
  EXPECT_TRUE(serializer->setValueForKey("HTTPShouldHandleCookies", ZRBValue(false)));
  EXPECT_FALSE(build(serializer, "GET", "http://h/")->HTTPShouldHandleCookies());
  EXPECT_TRUE(serializer->setValueForKey("timeoutInterval", ZRBValue::null()));
  EXPECT_EQ(serializer->valueForKey("timeoutInterval").doubleValue(), 15);
  EXPECT_EQ(build(serializer, "GET", "http://h/")->timeoutInterval(), ZRBURLRequest::kDefaultTimeoutInterval);
  EXPECT_FALSE(serializer->setValueForKey("stringEncoding", ZRBValue(1)));
  EXPECT_FALSE(serializer->setValueForKey("timeoutInterval", ZRBValue("10")));
}

TEST_F(RequestSerializer, JSONAndPropertyListBodies) {
  ZRBValue parameters = ZRBValue::dictionary({{"b", 1}, {"a", "x"}});
  auto json = ZRBHS_JSONRequestSerializer::serializer();
  auto post = build(json, "POST", "http://h/", parameters);
  EXPECT_EQ(bodyText(post), R"({"b":1,"a":"x"})");
  EXPECT_EQ(header(post, "Content-Type"), "application/json");
  EXPECT_EQ(build(json, "GET", "http://h/", parameters)->URL()->absoluteString(), "http://h/?a=x&b=1");
  json->setWritingOptions(ZRBJSONWritingSortedKeys);
  EXPECT_EQ(bodyText(build(json, "POST", "http://h/", parameters)), R"({"a":"x","b":1})");
  auto bare = build(json, "POST", "http://h/");
  EXPECT_FALSE(bare->HTTPBody());
  EXPECT_EQ(header(bare, "Content-Type"), "<none>");

  // A value JSON cannot hold: the writer's error, and the request without a body.
  ZRBErrorPtr error;
  auto invalid =
      build(json, "POST", "http://h/", ZRBValue::dictionary({{"d", ZRBValue(ZRBDate{0})}}), &error);
  ASSERT_TRUE(invalid);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ZRBPropertyListWriteInvalidError);
  EXPECT_FALSE(invalid->HTTPBody());

  auto plistPost = build(ZRBHS_PropertyListRequestSerializer::serializer(), "PUT", "http://h/", parameters);
  EXPECT_EQ(header(plistPost, "Content-Type"), "application/x-plist");
  EXPECT_EQ(bodyText(plistPost).rfind("<?xml", 0), 0u);
  EXPECT_EQ(ZRBPropertyListSerialization::propertyListWithData(plistPost->HTTPBody().bytes()), parameters);
  auto binary =
      ZRBHS_PropertyListRequestSerializer::serializerWithFormat(ZRBPropertyListBinaryFormat_v1_0, 0);
  binary->setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
  auto binaryPost = build(binary, "POST", "http://h/", parameters);
  EXPECT_EQ(bodyText(binaryPost).rfind("bplist00", 0), 0u);
  EXPECT_EQ(header(binaryPost, "Content-Type"), "application/octet-stream");
}

// Copies and archives carry the headers, the writer's options and the query style; never the
// encoding or the URI methods, and the query callback only into a copy.
TEST_F(RequestSerializer, CopiesAndArchivesCarryHeadersStyleAndOptionsOnly) {
  auto json = ZRBHS_JSONRequestSerializer::serializerWithWritingOptions(ZRBJSONWritingSortedKeys);
  json->setValueForHTTPHeaderField("1", "X-Trace");
  json->setValueForHTTPHeaderField(std::nullopt, "User-Agent");
  json->setTimeoutInterval(5);
  json->setStringEncoding(ZRBASCIIStringEncoding);
  json->setHTTPMethodsEncodingParametersInURI({"GET"});
  json->setQueryStringSerializationWithBlock(
      [](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr*) { return QueryResult("q"); });
  auto both = copiedAndDecoded(*json);
  for (const auto& again : both) {
    ASSERT_TRUE(again);
    EXPECT_EQ(again->HTTPRequestHeaders(), json->HTTPRequestHeaders());
    EXPECT_EQ(std::tuple(again->writingOptions(), bool(again->queryStringSerialization()),
                         again->mutableObservedChangedKeyPaths().empty(), again->stringEncoding()),
              std::tuple(ZRBJSONWritingSortedKeys, again == both[0], true, ZRBUTF8StringEncoding));
    EXPECT_EQ(again->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"GET", "HEAD", "DELETE"}));
  }
  auto plist = ZRBHS_PropertyListRequestSerializer::serializerWithFormat(ZRBPropertyListBinaryFormat_v1_0, 3);
  plist->setQueryStringSerializationWithStyle(static_cast<ZRBHS_QueryStringSerializationStyle>(2));
  for (const auto& again : copiedAndDecoded(*plist)) {
    ASSERT_TRUE(again);
    EXPECT_EQ(std::tuple(again->format(), again->writeOptions(), again->queryStringSerializationStyle()),
              std::tuple(ZRBPropertyListBinaryFormat_v1_0, 3u, 2u));
  }
}

}  // namespace
