# The policy code: the XML DOM adapter, the policy records and the policy document parser.
add_library(ivy_policy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/XmlDom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParseXMLBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParseXMLBase_AppList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ParseXMLBase_ClientSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyContainer.cpp
)
target_link_libraries(ivy_policy PUBLIC ivy_foundation ivy_platform pugixml::pugixml)
