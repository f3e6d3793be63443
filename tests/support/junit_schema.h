// The JUnit report's schema in the common Ant form that Jenkins and GitLab read (testsuites of
// testsuite, each with its counts, time, timestamp and hostname; testcase with classname, name
// and time, at most one failure or error, then system-out and system-err), and a check of a
// report against it with xmllint. Header-only, for the runner's unit tests and the tests that
// run flipsim test.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/files.h"

namespace test_support {

inline const char* junit_xsd() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">
  <xs:simpleType name="timestamp">
    <xs:restriction base="xs:dateTime">
      <xs:pattern value="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="name">
    <xs:restriction base="xs:token"><xs:minLength value="1"/></xs:restriction>
  </xs:simpleType>
  <xs:complexType name="problem">
    <xs:simpleContent>
      <xs:extension base="xs:string">
        <xs:attribute name="message" type="xs:string" use="required"/>
        <xs:attribute name="type" type="xs:string"/>
      </xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <xs:element name="testsuites">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="testsuite" minOccurs="0" maxOccurs="unbounded">
          <xs:complexType>
            <xs:sequence>
              <xs:element name="properties" minOccurs="0"/>
              <xs:element name="testcase" minOccurs="0" maxOccurs="unbounded">
                <xs:complexType>
                  <xs:sequence>
                    <xs:choice minOccurs="0">
                      <xs:element name="skipped"/>
                      <xs:element name="error" type="problem"/>
                      <xs:element name="failure" type="problem"/>
                    </xs:choice>
                    <xs:element name="system-out" type="xs:string" minOccurs="0"/>
                    <xs:element name="system-err" type="xs:string" minOccurs="0"/>
                  </xs:sequence>
                  <xs:attribute name="classname" type="name" use="required"/>
                  <xs:attribute name="name" type="name" use="required"/>
                  <xs:attribute name="time" type="xs:decimal" use="required"/>
                </xs:complexType>
              </xs:element>
              <xs:element name="system-out" type="xs:string" minOccurs="0"/>
              <xs:element name="system-err" type="xs:string" minOccurs="0"/>
            </xs:sequence>
            <xs:attribute name="name" type="name" use="required"/>
            <xs:attribute name="tests" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="failures" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="errors" type="xs:nonNegativeInteger" use="required"/>
            <xs:attribute name="skipped" type="xs:nonNegativeInteger"/>
            <xs:attribute name="time" type="xs:decimal" use="required"/>
            <xs:attribute name="timestamp" type="timestamp" use="required"/>
            <xs:attribute name="hostname" type="name" use="required"/>
          </xs:complexType>
        </xs:element>
      </xs:sequence>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";
}

// "" when the report at path is valid against the schema, else what xmllint said.
inline std::string junit_schema_errors(const std::string& path) {
    std::string dir = make_temp_dir("junit-schema");
    std::ofstream(dir + "/junit.xsd") << junit_xsd();
    std::string command = "xmllint --noout --schema '" + dir + "/junit.xsd' '" + path + "' 2>&1";
    std::string said;
    int status = -1;
    if (std::FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
        char chunk[512];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            said.append(chunk, got);
        }
        status = ::pclose(pipe);
    }
    std::remove((dir + "/junit.xsd").c_str());
    ::rmdir(dir.c_str());
    return status == 0 ? "" : said.empty() ? "xmllint did not run" : said;
}

} // namespace test_support
