// Request serializers: default headers, parameters in the URL or the body, explicitly set
// properties, custom query callbacks, JSON and property-list bodies, assertions, copying and
// archiving.
#include "http/request_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/json_request_serializer.h"
#include "http/property_list_request_serializer.h"
#include "platform/assert.h"
#include "platform/bundle.h"
#include "platform/device.h"
#include "platform/locale.h"

namespace {

std::string bodyText(const ZRBURLRequestPtr& request) {
  auto bytes = request->HTTPBody().bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string header(const ZRBURLRequestPtr& request, std::string_view field) {
  return request->valueForHTTPHeaderField(field).value_or("<none>");
}

// The message of the assertion that `call` fails with, or "" when it passes.
template <typename Call>
std::string assertionText(Call call) {
  try {
    call();
  } catch (const ZRBAssertionFailure& failure) {
    return failure.what();
  }
  return "";
}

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

  static ZRBURLRequestPtr build(ZRBHS_HTTPRequestSerializer& serializer, std::string_view method,
                                std::string_view url, const ZRBValue& parameters,
                                ZRBErrorPtr* error = nullptr) {
    return serializer.requestWithMethod(method, url, parameters, error);
  }
};

TEST_F(RequestSerializer, DefaultHeadersCarryLanguagesAndTheUserAgent) {
  EXPECT_EQ(ZRBHS_AcceptLanguageHeaderValue({"a", "b", "c", "d", "e", "f", "g", "h"}),
            "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
  EXPECT_EQ(ZRBHS_AcceptLanguageHeaderValue({}), "");

  ZRBDevice::currentDevice()->setScreenScale(2);
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  const auto& device = *ZRBDevice::currentDevice();
  std::string userAgent =
      "CamApp/2.1 (" + device.model() + "; iOS " + device.systemVersion() + "; Scale/2.00)";
  EXPECT_EQ(serializer->valueForHTTPHeaderField("Accept-Language"), "en-US;q=1, de;q=0.9");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("User-Agent"), userAgent);
  auto request = build(*serializer, "GET", "http://example.com/p", ZRBValue());
  EXPECT_EQ(header(request, "User-Agent"), userAgent);
  EXPECT_EQ(header(request, "Accept-Language"), "en-US;q=1, de;q=0.9");

  // Fallbacks: the bundle identifier and the build version.
  ZRBBundle::mainBundle()->setInfoDictionary(
      ZRBValue::dictionary({{"CFBundleIdentifier", "com.example.cam"}, {"CFBundleVersion", "77"}}));
  EXPECT_EQ(ZRBHS_DefaultUserAgent().rfind("com.example.cam/77 (", 0), 0u);

  // Text that is not ASCII is reduced to ASCII: diacritics dropped, other scripts removed.
  ZRBBundle::mainBundle()->setInfoDictionary(
      ZRBValue::dictionary({{"CFBundleExecutable",
                             "Cam\xC3\xA9ra \xC3\x86r\xC3\xB8\xE7\x9B\xB8"
                             "e\xCC\x81"},
                            {"CFBundleVersion", "1"}}));
  EXPECT_EQ(ZRBHS_DefaultUserAgent().rfind("Camera AEroe/1 (", 0), 0u);
}

TEST_F(RequestSerializer, HeadersCanBeSetRemovedAndLoseToTheRequestsOwn) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  serializer->setValueForHTTPHeaderField("1", "X-Trace");
  serializer->setValueForHTTPHeaderField("text/plain", "Content-Type");
  serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(serializer->HTTPRequestHeaders()["X-Trace"].string(), "1");

  auto request = std::make_shared<ZRBMutableURLRequest>(ZRBURL::URLWithString("http://h/"));
  request->setHTTPMethod("POST");
  request->setValue("mine", "x-trace");
  auto serialized = serializer->requestBySerializingRequest(request, ZRBValue::dictionary({{"a", 1}}));
  EXPECT_EQ(header(serialized, "X-Trace"), "mine");
  // A Content-Type from the serializer's headers counts as the request's own before the form type.
  EXPECT_EQ(header(serialized, "Content-Type"), "text/plain");
  EXPECT_EQ(header(serialized, "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_FALSE(request->HTTPBody()) << "the given request is left alone";

  serializer->clearAuthorizationHeader();
  serializer->setValueForHTTPHeaderField(std::nullopt, "X-Trace");
  EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
  EXPECT_FALSE(serializer->valueForHTTPHeaderField("X-Trace"));
  auto later = build(*serializer, "GET", "http://h/", ZRBValue());
  EXPECT_EQ(header(later, "Authorization"), "<none>");
  EXPECT_EQ(header(later, "X-Trace"), "<none>");
}

TEST_F(RequestSerializer, URIMethodsAppendTheQueryToTheURL) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  ZRBValue a1 = ZRBValue::dictionary({{"a", 1}});
  EXPECT_EQ(build(*serializer, "GET", "http://h/p", a1)->URL()->absoluteString(), "http://h/p?a=1");
  EXPECT_EQ(build(*serializer, "GET", "http://h/p?x=0", a1)->URL()->absoluteString(), "http://h/p?x=0&a=1");
  EXPECT_EQ(build(*serializer, "GET", "http://h/p?", a1)->URL()->absoluteString(), "http://h/p?&a=1");
  EXPECT_EQ(build(*serializer, "head", "http://h/p", a1)->URL()->absoluteString(), "http://h/p?a=1");
  auto deleted = build(*serializer, "DELETE", "http://h/p", a1);
  EXPECT_EQ(deleted->URL()->absoluteString(), "http://h/p?a=1");
  EXPECT_EQ(deleted->HTTPMethod(), "DELETE");
  EXPECT_FALSE(deleted->HTTPBody());
  EXPECT_EQ(header(deleted, "Content-Type"), "<none>");

  auto empty = build(*serializer, "GET", "http://h/p?x=0", ZRBValue::dictionary({}));
  EXPECT_EQ(empty->URL()->absoluteString(), "http://h/p?x=0");

  // Only the listed methods use the URL.
  serializer->setHTTPMethodsEncodingParametersInURI({"GET"});
  auto moved = build(*serializer, "DELETE", "http://h/p", a1);
  EXPECT_EQ(moved->URL()->absoluteString(), "http://h/p");
  EXPECT_EQ(bodyText(moved), "a=1");
}

TEST_F(RequestSerializer, BodyMethodsAlwaysGetAFormBody) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  auto post = build(*serializer, "POST", "http://h/p?x=0",
                    ZRBValue::dictionary({{"b", "x y"}, {"a", ZRBValue::array({1, 2})}}));
  EXPECT_EQ(post->URL()->absoluteString(), "http://h/p?x=0");
  EXPECT_EQ(bodyText(post), "a%5B%5D=1&a%5B%5D=2&b=x%20y");
  EXPECT_EQ(header(post, "Content-Type"), "application/x-www-form-urlencoded");

  auto bare = build(*serializer, "PUT", "http://h/p", ZRBValue());
  ASSERT_TRUE(bare->HTTPBody().isData()) << "an empty body, not none";
  EXPECT_EQ(bodyText(bare), "");
  EXPECT_EQ(header(bare, "Content-Type"), "application/x-www-form-urlencoded");

  // The body is the query in the serializer's encoding.
  serializer->setStringEncoding(ZRBISOLatin1StringEncoding);
  serializer->setQueryStringSerializationWithBlock(
      [](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr*) {
        return std::optional<std::string>("\xC3\xA9");
      });
  EXPECT_EQ(bodyText(build(*serializer, "POST", "http://h/", ZRBValue::dictionary({}))), "\xE9");
}

TEST_F(RequestSerializer, CustomQueryCallbacksAndStyles) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  ZRBURLRequestPtr seen;
  serializer->setQueryStringSerializationWithBlock([&](const ZRBURLRequestPtr& request,
                                                       const ZRBValue& parameters,
                                                       ZRBErrorPtr*) -> std::optional<std::string> {
    seen = request;
    return "custom=" + parameters["v"].description();
  });
  auto request = build(*serializer, "GET", "http://h/p", ZRBValue::dictionary({{"v", 7}}));
  EXPECT_EQ(request->URL()->absoluteString(), "http://h/p?custom=7");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->URL()->absoluteString(), "http://h/p");
  // Without parameters the callback is not asked.
  seen = nullptr;
  build(*serializer, "GET", "http://h/p", ZRBValue());
  EXPECT_FALSE(seen);

  auto failure = ZRBError::make("test", 42);
  serializer->setQueryStringSerializationWithBlock(
      [&](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr* error) -> std::optional<std::string> {
        *error = failure;
        return "ignored";
      });
  ZRBErrorPtr error;
  EXPECT_FALSE(build(*serializer, "GET", "http://h/p", ZRBValue::dictionary({{"v", 1}}), &error));
  EXPECT_EQ(error, failure);
  EXPECT_FALSE(build(*serializer, "GET", "http://h/p", ZRBValue::dictionary({{"v", 1}})));

  // A style drops the callback; a style without rules makes no query.
  serializer->setQueryStringSerializationWithStyle(static_cast<ZRBHS_QueryStringSerializationStyle>(1));
  EXPECT_FALSE(serializer->queryStringSerialization());
  EXPECT_EQ(
      build(*serializer, "GET", "http://h/p", ZRBValue::dictionary({{"v", 1}}))->URL()->absoluteString(),
      "http://h/p");
  EXPECT_EQ(bodyText(build(*serializer, "POST", "http://h/p", ZRBValue::dictionary({{"v", 1}}))), "");
}

TEST_F(RequestSerializer, OnlyExplicitlySetPropertiesReachTheRequest) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  auto untouched = build(*serializer, "GET", "http://h/", ZRBValue());
  EXPECT_TRUE(untouched->allowsCellularAccess());
  EXPECT_TRUE(untouched->HTTPShouldHandleCookies());
  EXPECT_EQ(untouched->timeoutInterval(), ZRBURLRequest::kDefaultTimeoutInterval);
  EXPECT_TRUE(serializer->mutableObservedChangedKeyPaths().empty());

  // Setting the initial value still counts as setting it.
  serializer->setAllowsCellularAccess(false);
  serializer->setTimeoutInterval(15);
  serializer->setCachePolicy(ZRBURLRequestReturnCacheDataElseLoad);
  serializer->setNetworkServiceType(ZRBURLNetworkServiceTypeBackground);
  serializer->setHTTPShouldUsePipelining(true);
  EXPECT_EQ(serializer->mutableObservedChangedKeyPaths(),
            (std::set<std::string>{"allowsCellularAccess", "timeoutInterval", "cachePolicy",
                                   "networkServiceType", "HTTPShouldUsePipelining"}));
  for (int round = 0; round < 2; ++round) {  // building never clears the marks
    auto request = build(*serializer, "GET", "http://h/", ZRBValue());
    EXPECT_FALSE(request->allowsCellularAccess());
    EXPECT_TRUE(request->HTTPShouldHandleCookies());
    EXPECT_TRUE(request->HTTPShouldUsePipelining());
    EXPECT_EQ(request->timeoutInterval(), 15);
    EXPECT_EQ(request->cachePolicy(), ZRBURLRequestReturnCacheDataElseLoad);
    EXPECT_EQ(request->networkServiceType(), ZRBURLNetworkServiceTypeBackground);
  }

  // By name: a number sets and marks, the null object clears the mark only.
  EXPECT_TRUE(serializer->setValueForKey("HTTPShouldHandleCookies", ZRBValue(false)));
  EXPECT_FALSE(build(*serializer, "GET", "http://h/", ZRBValue())->HTTPShouldHandleCookies());
  EXPECT_TRUE(serializer->setValueForKey("timeoutInterval", ZRBValue::null()));
  EXPECT_EQ(serializer->timeoutInterval(), 15);
  EXPECT_EQ(serializer->valueForKey("timeoutInterval").doubleValue(), 15);
  EXPECT_EQ(build(*serializer, "GET", "http://h/", ZRBValue())->timeoutInterval(),
            ZRBURLRequest::kDefaultTimeoutInterval);
  EXPECT_FALSE(serializer->setValueForKey("stringEncoding", ZRBValue(1)));
  EXPECT_FALSE(serializer->setValueForKey("timeoutInterval", ZRBValue("10")));
}

TEST_F(RequestSerializer, MissingArgumentsAreAssertionFailures) {
  auto serializer = ZRBHS_HTTPRequestSerializer::serializer();
  EXPECT_EQ(assertionText([&] { serializer->requestWithMethod(std::nullopt, "http://h/", ZRBValue()); }),
            "Invalid parameter not satisfying: method");
  EXPECT_EQ(assertionText([&] { serializer->requestWithMethod("GET", std::nullopt, ZRBValue()); }),
            "Invalid parameter not satisfying: URLString");
  EXPECT_EQ(assertionText([&] { serializer->requestWithMethod("GET", "http://h/a b", ZRBValue()); }),
            "Invalid parameter not satisfying: url");
  EXPECT_EQ(assertionText([&] { serializer->requestBySerializingRequest(nullptr, ZRBValue()); }),
            "Invalid parameter not satisfying: request");
  EXPECT_EQ(assertionText(
                [&] { ZRBHS_JSONRequestSerializer::serializer()->requestBySerializingRequest(nullptr, {}); }),
            "Invalid parameter not satisfying: request");
}

TEST_F(RequestSerializer, JSONAndPropertyListBodies) {
  ZRBValue parameters = ZRBValue::dictionary({{"b", 1}, {"a", "x"}});
  auto json = ZRBHS_JSONRequestSerializer::serializer();
  auto post = build(*json, "POST", "http://h/", parameters);
  EXPECT_EQ(bodyText(post), R"({"b":1,"a":"x"})");
  EXPECT_EQ(header(post, "Content-Type"), "application/json");
  EXPECT_EQ(header(post, "Accept-Language"), "en-US;q=1, de;q=0.9");
  EXPECT_EQ(build(*json, "GET", "http://h/", parameters)->URL()->absoluteString(), "http://h/?a=x&b=1");
  json->setWritingOptions(ZRBJSONWritingSortedKeys);
  EXPECT_EQ(bodyText(build(*json, "POST", "http://h/", parameters)), R"({"a":"x","b":1})");

  // No parameters: no body and no content type.
  auto bare = build(*json, "POST", "http://h/", ZRBValue());
  EXPECT_FALSE(bare->HTTPBody());
  EXPECT_EQ(header(bare, "Content-Type"), "<none>");

  // A value JSON cannot hold: the writer's error, and the request without a body.
  ZRBErrorPtr error;
  auto invalid =
      build(*json, "POST", "http://h/", ZRBValue::dictionary({{"d", ZRBValue(ZRBDate{0})}}), &error);
  ASSERT_TRUE(invalid);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ZRBPropertyListWriteInvalidError);
  EXPECT_FALSE(invalid->HTTPBody());

  auto plist = ZRBHS_PropertyListRequestSerializer::serializer();
  EXPECT_EQ(plist->format(), ZRBPropertyListXMLFormat_v1_0);
  auto plistPost = build(*plist, "PUT", "http://h/", parameters);
  EXPECT_EQ(header(plistPost, "Content-Type"), "application/x-plist");
  EXPECT_EQ(bodyText(plistPost).rfind("<?xml", 0), 0u);
  EXPECT_EQ(ZRBPropertyListSerialization::propertyListWithData(plistPost->HTTPBody().bytes()), parameters);
  auto binary =
      ZRBHS_PropertyListRequestSerializer::serializerWithFormat(ZRBPropertyListBinaryFormat_v1_0, 0);
  auto request = std::make_shared<ZRBMutableURLRequest>(ZRBURL::URLWithString("http://h/"));
  request->setHTTPMethod("POST");
  request->setValue("application/octet-stream", "Content-Type");
  auto binaryPost = binary->requestBySerializingRequest(request, parameters);
  EXPECT_EQ(bodyText(binaryPost).rfind("bplist00", 0), 0u);
  EXPECT_EQ(header(binaryPost, "Content-Type"), "application/octet-stream");
}

TEST_F(RequestSerializer, CopiesAndArchivesCarryHeadersStyleAndOptionsOnly) {
  auto json = ZRBHS_JSONRequestSerializer::serializerWithWritingOptions(ZRBJSONWritingSortedKeys);
  json->setValueForHTTPHeaderField("1", "X-Trace");
  json->setValueForHTTPHeaderField(std::nullopt, "User-Agent");
  json->setTimeoutInterval(5);
  json->setStringEncoding(ZRBASCIIStringEncoding);
  json->setHTTPMethodsEncodingParametersInURI({"GET"});
  json->setQueryStringSerializationWithBlock(
      [](const ZRBURLRequestPtr&, const ZRBValue&, ZRBErrorPtr*) { return std::optional<std::string>("q"); });

  auto copy = std::dynamic_pointer_cast<ZRBHS_JSONRequestSerializer>(json->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->writingOptions(), ZRBJSONWritingSortedKeys);
  EXPECT_EQ(copy->valueForHTTPHeaderField("X-Trace"), "1");
  EXPECT_FALSE(copy->valueForHTTPHeaderField("User-Agent")) << "the copied headers replace the fresh ones";
  EXPECT_TRUE(copy->queryStringSerialization());
  EXPECT_TRUE(copy->mutableObservedChangedKeyPaths().empty());
  EXPECT_EQ(copy->stringEncoding(), ZRBUTF8StringEncoding);
  EXPECT_EQ(copy->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"GET", "HEAD", "DELETE"}));

  auto data = ZRBKeyedArchiver::archivedDataWithRootObject(*json, true);
  ASSERT_TRUE(data);
  auto decoded = ZRBKeyedUnarchiver::unarchivedObjectOfClass<ZRBHS_JSONRequestSerializer>(*data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->writingOptions(), ZRBJSONWritingSortedKeys);
  EXPECT_EQ(decoded->HTTPRequestHeaders(), json->HTTPRequestHeaders());
  EXPECT_FALSE(decoded->queryStringSerialization());

  auto plist = ZRBHS_PropertyListRequestSerializer::serializerWithFormat(ZRBPropertyListBinaryFormat_v1_0, 3);
  plist->setQueryStringSerializationWithStyle(static_cast<ZRBHS_QueryStringSerializationStyle>(2));
  auto plistData = ZRBKeyedArchiver::archivedDataWithRootObject(*plist, true);
  ASSERT_TRUE(plistData);
  auto plistDecoded =
      ZRBKeyedUnarchiver::unarchivedObjectOfClass<ZRBHS_PropertyListRequestSerializer>(*plistData);
  ASSERT_TRUE(plistDecoded);
  EXPECT_EQ(plistDecoded->format(), ZRBPropertyListBinaryFormat_v1_0);
  EXPECT_EQ(plistDecoded->writeOptions(), 3u);
  EXPECT_EQ(plistDecoded->queryStringSerializationStyle(), 2u);
  auto plistCopy = std::dynamic_pointer_cast<ZRBHS_PropertyListRequestSerializer>(plist->copy());
  ASSERT_TRUE(plistCopy);
  EXPECT_EQ(plistCopy->format(), ZRBPropertyListBinaryFormat_v1_0);
  EXPECT_EQ(plistCopy->writeOptions(), 3u);
}

}  // namespace
